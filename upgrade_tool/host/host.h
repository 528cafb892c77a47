// Host services that the tool's logic runs on: modal messages, beep, the mouse pointer,
// the registry, the current directory, GBK text files, directory listing, list controls
// and control state.
//
// Host is the one interface. SystemHost implements the system side for real (files,
// directories, registry, current directory) on Linux and Windows; the window's host
// (shell/) and the recording test host (host/test_host.h) add the user-interface side.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "result.h"
#include "text.h"

namespace schemalift {

enum class Pointer { Arrow, HourGlass };

enum class FileMode { Line, Stream };
enum class FileAccess { Read, Write };
enum class FileLock { ReadWrite, Read, Write };  // what other programs may not do
enum class WriteMode { Replace, Append };

// file_read results besides a count
inline constexpr int kFileEnd = -100;
inline constexpr int kFileError = -1;
// largest piece a stream-mode read returns
inline constexpr int kStreamPiece = 32765;

// dir_list kinds
inline constexpr int kListOrdinaryFiles = 0;  // ordinary read-write files only

class Host {
public:
    virtual ~Host() = default;

    // ---- user interface ----
    virtual void message_box(const Text& title, const Text& text) = 0;  // modal, one OK button
    virtual void beep(int count) = 0;
    virtual Pointer set_pointer(Pointer shape) = 0;  // returns the previous shape
    // Runs fn after the current event handler returns (queued on the window's thread).
    virtual void post_event(std::function<void()> fn) = 0;

    // ---- registry ----
    // Reads a text value of key (e.g. "HKEY_LOCAL_MACHINE\SOFTWARE\qzposv9"); on failure the
    // target is unchanged and false comes back.
    virtual bool registry_get(const Text& key, const Text& value_name, Text& target) = 0;
    // Why the last registry_get found no value although the values' store is there but cannot
    // be read; empty when the value is simply missing.
    virtual Text registry_error() const { return {}; }

    // ---- current directory ----
    virtual Text current_directory() = 0;

    // ---- GBK text files (paths are tool text, GBK) ----
    virtual bool file_exists(const Text& path) = 0;
    virtual std::int64_t file_length(const Text& path) = 0;  // bytes, -1 on failure
    // Returns a handle > 0, or -1 on failure.
    virtual int file_open(const Text& path, FileMode mode = FileMode::Line,
                          FileAccess access = FileAccess::Read, FileLock lock = FileLock::ReadWrite,
                          WriteMode write_mode = WriteMode::Replace) = 0;
    // Line mode: one line without its line break (CR LF or LF). Stream mode: at most
    // kStreamPiece bytes. Returns the count read, kFileEnd at end of file, kFileError on error.
    virtual int file_read(int handle, Text& target) = 0;
    // Returns the count written, -1 on error. Line mode appends a CR LF after the text.
    virtual int file_write(int handle, const Text& text) = 0;
    virtual int file_close(int handle) = 0;  // 1 on success, -1 on error
    // Why the last file_open failed, as the user reads it (not a regular file, no permission,
    // locked by another program, a dangling link, ...); empty when the host cannot tell.
    virtual Text file_error() const { return {}; }

    // ---- directory listing ----
    // Names (no directory) of the files matching pattern ("dir/*.sql"; the directory part may
    // end in '/' or '\\'): ordinary read-write files only (kind kListOrdinaryFiles), no hidden
    // files, no directories. Sorted by name ignoring letter case; empty when nothing matches.
    // A failure, with the reason, when the directory cannot be read (missing, not a directory,
    // no permission, a path that is not valid text).
    virtual Result<std::vector<Text>> list_files(const Text& pattern) = 0;
    // The files that the last listing matched but left out because their names have no GBK
    // spelling, each shown as far as it can be ('?' for what cannot); the tool cannot open them.
    virtual std::vector<Text> unspellable_names() const { return {}; }
};

// The busy pointer for the life of one piece of long work; the previous shape comes back at its end.
class BusyPointer {
public:
    explicit BusyPointer(Host& host) : host_(host), old_(host.set_pointer(Pointer::HourGlass)) {}
    ~BusyPointer() { host_.set_pointer(old_); }
    BusyPointer(const BusyPointer&) = delete;
    BusyPointer& operator=(const BusyPointer&) = delete;

private:
    Host& host_;
    Pointer old_;
};

// Files, directories, registry and current directory for real; the user-interface side is
// left to the derived host.
class SystemHost : public Host {
public:
    SystemHost();
    ~SystemHost() override;

    bool registry_get(const Text& key, const Text& value_name, Text& target) override;
    Text registry_error() const override { return registry_error_; }
    Text current_directory() override;
    bool file_exists(const Text& path) override;
    std::int64_t file_length(const Text& path) override;
    // The defaults repeat Host's, so calls through a SystemHost (or TestHost) may omit them too.
    int file_open(const Text& path, FileMode mode = FileMode::Line, FileAccess access = FileAccess::Read,
                  FileLock lock = FileLock::ReadWrite, WriteMode write_mode = WriteMode::Replace) override;
    int file_read(int handle, Text& target) override;
    int file_write(int handle, const Text& text) override;
    int file_close(int handle) override;
    Result<std::vector<Text>> list_files(const Text& pattern) override;
    Text file_error() const override { return file_error_; }
    std::vector<Text> unspellable_names() const override { return unspellable_; }

    // The file-system path (UTF-8 on Linux) for a tool path: '\\' separators become '/'
    // on Linux (never the trail byte of a double-byte character). A failure when the path is
    // not valid GBK or holds a zero byte.
    static Result<std::string> native_path(const Text& path);

private:
    struct OpenFiles;
    std::unique_ptr<OpenFiles> files_;
    Text file_error_;
    Text registry_error_;
    std::vector<Text> unspellable_;
};

// The ordinary files matching pattern as a sorted list box lists them: by name ignoring letter
// case. A failure when the directory cannot be read.
Result<std::vector<Text>> sorted_file_list(Host& host, const Text& pattern);

// A list box: items indexed from 1. A sorted list keeps its items in name order ignoring
// letter case (lb_1); an unsorted one keeps them where they were inserted (lb_2).
class ListBox {
public:
    ListBox(Host& host, bool sorted) : host_(host), sorted_(sorted) {}

    // Replaces the items by the names of the files matching pattern; returns false when the
    // directory could not be listed (the items are then empty).
    bool dir_list(const Text& pattern, int kind);
    // Replaces the items (a sorted list sorts them).
    void set_items(std::vector<Text> items);
    int total_items() const { return static_cast<int>(items_.size()); }
    Text item_text(int index) const;               // empty text when out of range
    int insert_item(const Text& text, int index);  // returns the new item's index, -1 on error
    void reset();

    const std::vector<Text>& items() const { return items_; }

    // Called after every change, so a window can mirror the items.
    std::function<void()> on_change;

private:
    void changed() {
        if (on_change) on_change();
    }
    Host& host_;
    bool sorted_;
    std::vector<Text> items_;
};

// State of one control of the window; the window mirrors changes through on_change.
class Control {
public:
    explicit Control(Text text = {}) : text_(std::move(text)) {}

    bool visible() const { return visible_; }
    bool enabled() const { return enabled_; }
    bool checked() const { return checked_; }
    const Text& text() const { return text_; }

    void set_visible(bool v) {
        visible_ = v;
        changed();
    }
    void set_enabled(bool v) {
        enabled_ = v;
        changed();
    }
    void set_checked(bool v) {
        checked_ = v;
        changed();
    }
    void set_text(Text t) {
        text_ = std::move(t);
        changed();
    }

    // Event handlers by name ("clicked"); trigger_event runs one at once.
    std::map<std::string, std::function<void()>> events;
    bool trigger_event(const std::string& name) {
        auto it = events.find(name);
        if (it == events.end() || !it->second) return false;
        it->second();
        return true;
    }

    std::function<void()> on_change;

private:
    void changed() {
        if (on_change) on_change();
    }
    bool visible_ = true;
    bool enabled_ = true;
    bool checked_ = false;
    Text text_;
};

}  // namespace schemalift
