#pragma once

// The rules of the output root's run record (OUT/.morvane-run): what a run
// may write over, what a resume keeps, what an overwrite removes; each
// applied under the record's lock where the record is read.

#include <filesystem>
#include <string>

#include "rescale/run_options.h"
#include "rescale/run/dataset.h"

namespace morvane {

// What enter_in_run_record would refuse of a run (not in place) with
// `arguments` (run_arguments) into `out_dir`, where it can be told before
// anything is made, so that a refused run leaves not even a lock file in a
// root it may not write. The same is asked again under the record's lock.
void refuse_foreign_outputs_early(const dataset_format& format,
                                  const std::filesystem::path& in_dir,
                                  const std::filesystem::path& out_dir,
                                  const std::string& arguments, const run_options& options);

// Under the record's lock, for a run with `arguments` of the samples of
// `layout` (nothing for none): in place, takes up or starts a run in place
// in the record (with `options.resume`, the samples that the last one put
// in place leave the listing; refused where it was asked otherwise);
// otherwise with `options.resume` the samples whose outputs are in place
// leave the listing (refused where the record names other arguments, or
// holds none for outputs that are there), refuses outputs no run with
// these arguments made (and where the record is new, any file a run would
// take for an output), and records the run; with `options.overwrite`
// refuses annotations of samples this run does not write, removes every
// earlier output of the samples it does, and starts the record afresh.
// Refusals are errors of kind `refused`, worded in `options.names`.
void enter_in_run_record(dataset_layout& layout, const std::string& arguments,
                         const run_options& options, bool in_place);

}  // namespace morvane
