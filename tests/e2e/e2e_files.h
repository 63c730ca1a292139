// The files of a directory as a snapshot to lay down and compare, and the
// tool started as a process of its own: for the end-to-end tests that stop
// runs half-way and look at what they left. Linux only (fork).
#pragma once

#if defined(__linux__)

#include <algorithm>
#include <functional>
#include <initializer_list>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "e2e_support.h"

namespace e2e {

// ---- directory snapshots ---------------------------------------------------------

// Everything under a directory by relative path: a file's bytes, or a mark
// for a directory or a link.
using Files = std::map<std::string, std::string>;

inline const std::string kDirectory = "<directory>";

// A large content as a short mark that tells it apart from any other: for
// comparing directories of large files without holding them.
inline std::string digest(const std::string& content) {
    constexpr size_t kLarge = 64 << 10;
    if (content.size() < kLarge) {
        return content;
    }
    return "<" + std::to_string(content.size()) + " bytes, hash " +
           std::to_string(std::hash<std::string>()(content)) + ">";
}

inline Files digested(Files files) {
    for (auto& entry : files) {
        entry.second = digest(entry.second);
    }
    return files;
}

// Every name under root, with what it holds as content() tells it for a file.
inline Files snapshot_with(const std::string& root, const std::function<std::string(const fs::path&)>& content) {
    Files files;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        // Lexically: fs::relative would name a link by where it points.
        const std::string name = entry.path().lexically_relative(root).generic_string();
        const fs::file_status status = entry.symlink_status();
        if (fs::is_symlink(status)) {
            files[name] = "<link to " + fs::read_symlink(entry.path()).string() + ">";
        } else if (fs::is_directory(status)) {
            files[name] = kDirectory;
        } else {
            files[name] = content(entry.path());
        }
    }
    return files;
}

// With digests, large contents come as digest() gives them.
inline Files snapshot(const std::string& root, bool digests = false) {
    return snapshot_with(root, [digests](const fs::path& path) {
        const std::string content = read_file(path.string());
        return digests ? digest(content) : content;
    });
}

// Lays down each directory, and each file through write(path, content).
inline void lay_down_with(const std::string& root, const Files& files,
                          const std::function<void(const std::string&, const std::string&)>& write) {
    for (const auto& [name, content] : files) {
        const std::string path = root + "/" + name;
        if (content == kDirectory) {
            fs::create_directories(path);
        } else {
            fs::create_directories(fs::path(path).parent_path());
            write(path, content);
        }
    }
}

inline void lay_down(const std::string& root, const Files& files) {
    lay_down_with(root, files, write_file);
}

// One copy of each large file that runs take as input, laid down as hard
// links to it: a run only reads such a file, and a snapshot knows it by its
// identity (device, inode, size and time of last write) without reading it. For
// tests that lay down and look at large directories many times.
class Originals {
public:
    void lay_down(const std::string& root, const Files& files) {
        lay_down_with(root, files, [this](const std::string& path, const std::string& content) {
            if (content.size() < kLarge) {
                write_file(path, content);
            } else {
                fs::create_hard_link(original(content), path);
            }
        });
    }

    // As snapshot(root, true) gives it.
    Files snapshot(const std::string& root) const {
        return snapshot_with(root, [this](const fs::path& path) {
            const auto known = known_.find(identity(path.string()));
            return known != known_.end() ? known->second : digest(read_file(path.string()));
        });
    }

private:
    static constexpr size_t kLarge = size_t{1} << 20;

    static std::string identity(const std::string& path) {
        struct stat info {};
        if (lstat(path.c_str(), &info) != 0) return std::string();
        return std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino) + ":" + std::to_string(info.st_size) +
               ":" + std::to_string(info.st_mtim.tv_sec) + "." + std::to_string(info.st_mtim.tv_nsec);
    }

    const std::string& original(const std::string& content) {
        const std::string mark = digest(content);
        auto it = paths_.find(mark);
        if (it == paths_.end()) {
            const std::string path = store_ / std::to_string(paths_.size());
            write_file(path, content);
            it = paths_.emplace(mark, path).first;
            known_[identity(path)] = mark;
        }
        return it->second;
    }

    TempDir store_;
    std::map<std::string, std::string> paths_; // digest -> the one copy
    std::map<std::string, std::string> known_; // identity -> digest
};

// Only the files under a directory, named as in a snapshot of its parent.
inline Files under(const Files& files, const std::string& directory) {
    Files picked;
    for (const auto& [name, content] : files) {
        if (name.rfind(directory + "/", 0) == 0) {
            picked[name] = content;
        }
    }
    return picked;
}

inline std::string shown(const Files& files, const std::string& name) {
    const auto it = files.find(name);
    if (it == files.end()) return "nothing";
    return it->second.size() < 64 ? "\"" + it->second + "\"" : std::to_string(it->second.size()) + " bytes";
}

// Where two contents part, for a message.
inline std::string parting(const std::string& a, const std::string& b) {
    const auto at = std::mismatch(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(std::min(a.size(), b.size())),
                                  b.begin());
    return " (alike up to byte " + std::to_string(at.first - a.begin()) + ")";
}

inline bool ends_with(const std::string& text, const std::string& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

inline const std::string kPart = ".part";

// Every name in any of the snapshots.
inline std::set<std::string> names_in(std::initializer_list<const Files*> snapshots) {
    std::set<std::string> names;
    for (const Files* files : snapshots) {
        for (const auto& entry : *files) names.insert(entry.first);
    }
    return names;
}

// The names whose content differs between two snapshots, each shown both ways.
inline std::string differences(const Files& now, const Files& expected, const std::set<std::string>& ignored = {}) {
    std::string text;
    for (const std::string& name : names_in({&now, &expected})) {
        if (ignored.count(name) != 0) continue;
        const auto a = now.find(name);
        const auto b = expected.find(name);
        if (a == now.end() || b == expected.end() || a->second != b->second) {
            text += name + ": " + shown(now, name) + " where " + shown(expected, name) + " was expected" +
                    (a != now.end() && b != expected.end() && a->second.size() >= 64 && b->second.size() >= 64
                         ? parting(a->second, b->second)
                         : "") + "\n";
        }
    }
    return text;
}

// After a run that may have been cut short: every name holds what it held
// before or what a complete run leaves there, never anything in between,
// and any other name is the temporary of an output. Names in `ignored` may
// hold anything.
inline std::string neither_before_nor_complete(const Files& now, const Files& before, const Files& complete,
                                        const std::set<std::string>& ignored = {}) {
    std::string text;
    for (const std::string& name : names_in({&now, &before, &complete})) {
        if (ignored.count(name) != 0) continue;
        const auto it = now.find(name);
        const bool temporary = ends_with(name, kPart) && complete.count(name.substr(0, name.size() - kPart.size()));
        if (temporary && before.count(name) == 0 && complete.count(name) == 0) continue;
        const auto holds = [&](const Files& files) {
            const auto other = files.find(name);
            return other == files.end() ? it == now.end() : it != now.end() && it->second == other->second;
        };
        if (!holds(before) && !holds(complete)) {
            text += name + ": " + shown(now, name) + ", before " + shown(before, name) + ", complete " +
                    shown(complete, name) + "\n";
        }
    }
    return text;
}

inline std::string temporaries(const Files& files) {
    std::string text;
    for (const auto& entry : files) {
        if (ends_with(entry.first, kPart)) text += entry.first + " ";
    }
    return text;
}

// ---- processes -----------------------------------------------------------------

// Starts the tool in cwd with its standard output going to out_path;
// before_exec runs in the child.
inline pid_t spawn(const std::string& cwd, const std::vector<std::string>& args, const std::string& out_path,
            const std::function<void()>& before_exec = nullptr) {
    const pid_t pid = fork();
    if (pid == 0) {
        const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (out < 0 || dup2(out, STDOUT_FILENO) < 0 || chdir(cwd.c_str()) != 0) _exit(127);
        close(out);
        if (before_exec) before_exec();
        exec_tool(args);
    }
    return pid;
}

// The exit status, or 128 plus the signal that ended the process.
inline int wait_for(pid_t pid) {
    int wstatus = 0;
    while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    return exit_status(wstatus);
}

// What a clean run leaves: everything in a fresh directory where the files
// were laid down, after the run.
struct Clean {
    Files files;
    std::string out;
};

inline Clean clean_run(const Files& setup, const std::vector<std::string>& args) {
    TempDir dir;
    lay_down(dir.path(), setup);
    const ToolRun run = run_tool(dir.path(), args);
    EXPECT_EQ(run.status, 0) << run.out;
    return {snapshot(dir.path()), run.out};
}

} // namespace e2e

#endif
