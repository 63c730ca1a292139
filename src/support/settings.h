// The run's settings: set once while the command line is walked, read by the
// rest of the tool afterwards.
#pragma once

extern int verbose;     // section headings and dumps show when above 20
extern int dumpoffsets; // -o: accepted, changes nothing
extern int forcedir;    // --forcedir: reuse an existing output directory
extern int depends;     // --depends: accepted, changes nothing
extern const char* sep; // separator line
