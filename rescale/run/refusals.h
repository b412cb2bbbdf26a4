#pragma once

// What a run refuses before it touches anything: options that do not go
// together, output roots that share or nest in the input's folders, and in
// place, links between samples.

#include <filesystem>

#include "rescale/run_options.h"
#include "rescale/run/dataset.h"

namespace morvane {

// Whether the run writes over its input: the output root is the input root
// (the same directory, however spelt).
bool writes_over_its_input(const std::filesystem::path& in_dir,
                           const std::filesystem::path& out_dir);

// Refuses, with an error of kind `refused` worded in `options.names`, what
// the options ask that no run does: overwriting a shard, resuming and
// overwriting at once, a shard out of range, resuming in place where the
// root's record names no run in place of that shard to finish; and, not in
// place, an output root one of whose folders is the input's (a link to it),
// an output root inside one of the input's folders, or the input inside
// one of the output's (the folders as `format` names them).
void refuse_bad_options(const dataset_format& format, const std::filesystem::path& in_dir,
                        const std::filesystem::path& out_dir, const run_options& options);

// In place, refuses a listing in which a sample's image, annotation or
// mask is a symbolic link that leads to another sample's file: that
// sample's commit replaces the file the link leads to, which would leave
// the linked sample's files at two scales. Hard links keep the old file
// and pass, as do links to files that are no sample's.
void refuse_links_between_samples(const dataset_layout& layout);

// In place, marks the entries of `shard` whose inputs are links to the
// files of another shard's entries (dataset_layout::linked_across_shards),
// which their samples then refuse.
void mark_links_across_shards(dataset_layout& layout, const shard_spec& shard);

}  // namespace morvane
