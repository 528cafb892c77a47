// Replaces a file whole or not at all: the content goes into the temporary file path + ".tmp"
// beside it (held with an exclusive lock while it is written), is flushed to disk, and is
// renamed over path; then the directory is flushed, so that the new name survives a crash
// too. Any failure leaves the old file as it was and removes the temporary file, unless
// something that is not a file stands in its place.
#pragma once

#include <string>
#include <string_view>

#include "native_file.h"
#include "result.h"
#include "text.h"

namespace schemalift {

struct ReplaceFileError {
    enum class Step { WriteTemporary, Rename, Exists } step;
    std::string cause;  // the system's reason, UTF-8
};

// path is tool text (GBK), as the host's file services take it.
Status<ReplaceFileError> replace_file(const Text& path, std::string_view content);

// Creates path with content, whole or not at all, and only when nothing of that name is there
// (Step::Exists then, and whatever stands there is left as it is): the content goes into a
// temporary file of this process's own beside it, is flushed, and is then given the name in one
// step that fails when the name is taken (a hard link on Linux, a move without replacing on
// Windows). Two writers can never both get one name, nor one overwrite the other's file.
Status<ReplaceFileError> create_file(const Text& path, std::string_view content);

// Creates path empty for appending, only when nothing of that name is there (Step::Exists then,
// whatever stands there left as it is); others may read it while it is open. What is appended
// with NativeFile::write goes straight to the system, so a process that is killed leaves every
// byte it appended; flush_to_disk makes it survive a power cut too. While it is open, the file is
// marked as being written (held_for_appending).
Result<native::NativeFile, ReplaceFileError> create_append_file(const Text& path);

// Flushes what was written to file to the disk; with directory_of, the directory entry of that
// path too (once, for a file just created). False when the system refused.
bool flush_to_disk(native::NativeFile& file, const Text& directory_of = {});

// Whether a process holds path open from create_append_file still (it is writing it now).
bool held_for_appending(const Text& path);

}  // namespace schemalift
