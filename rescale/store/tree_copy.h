#pragma once

// A folder copied as it is, each file staged and renamed into place.

#include <filesystem>
#include <functional>

namespace morvane {

// Copies every file under `from`, read through symbolic links, to the same
// path under `to`, byte for byte, making the folders as it goes: each is
// written in full to the temporary file `temp_name()` (a new name for each
// call, on the target's file system, where no listing takes it for a
// sample) and renamed over its target, so that no target is ever seen half
// written. A target that is a regular file holding those bytes already is
// left as it is (a run done before, resumed, changes nothing); any other
// existing target is replaced, passing on its mode and owner as a sample's
// files do. Fails with a file error naming the file or
// folder ("cannot read copied file <path>: ...", "cannot write copy of
// <target>: ...").
void copy_tree(const std::filesystem::path& from, const std::filesystem::path& to,
               const std::function<std::filesystem::path()>& temp_name);

}  // namespace morvane
