// A look at savegames without taking them apart, writing nothing: what
// each one's header says (-l), and whether each one is sound through and
// through (-t), for a player who wants to know before copying a savegame
// into the game's folder, and for programs (a mod manager, a script).
#pragma once

#include <string>
#include <vector>

// Prints for each savegame its name, form, sizes and what its header holds
// (as one JSON object a line with json), reading no more of it than the
// header takes. The exit status: 0 when every one could be looked at, -1
// otherwise.
int wjlook_list(const std::vector<std::string>& files, bool json);

// Checks each savegame whole (both frames and every checksum they carry,
// every section, the remainder) and prints a line for each, "OK" or what
// is wrong. The exit status: 0 only when all of them passed, -1 otherwise.
int wjlook_test(const std::vector<std::string>& files);
