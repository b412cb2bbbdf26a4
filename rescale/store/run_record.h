#pragma once

// OUT/.morvane-run: what the runs that wrote into an output root were
// asked, so that a resumed run can tell whether the outputs already there
// are the ones it would make; and, for runs in place, which samples each
// put in place and whether it completed.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "rescale/run_options.h"

namespace morvane {

// The record's file in `out_dir`. Its lines are described in
// doc/run-record.md.
std::filesystem::path run_record_file(const std::filesystem::path& out_dir);

// One line saying what decides a run's outputs: the version and the run's
// arguments, "version=<v> scale=<factor>" (the factor in the shortest text
// that reads back as the same double; "max_side=<n>" in its place for a
// run without one), then each rescaling option that is not its default
// (" upscale=no", " interpolation=area", " round=yes", " quality=80",
// " shrink_on_load=yes"), and
// " xml_only=yes" where only .xml entries are samples. Options that do not
// change the outputs (workers, failures skipped, the pixel limit, the
// shard, resuming) are not in it.
std::string run_arguments(std::optional<double> resize_scale, const run_options& options);

// A line of the record less its version: what two runs must share for
// the outputs of one to stand beside the other's.
std::string without_version(const std::string& line);

// A line of a record as a refusal shows it: its controls escaped as
// escaped_controls does and every byte beyond ASCII as "\xHH", cut after
// its first 80 bytes with how long it was ("... (1000184 bytes)"), so that
// a huge or binary record costs one short line.
std::string shown_record_line(const std::string& line);

// A run in place as its root's record tells it (doc/run-record.md): its
// token, the part of the listing it takes ("all", or "K/N" for shard K of
// N), its arguments (run_arguments), whether it completed (every sample
// put in place, none skipped), and how many samples it recorded as put in
// place.
struct in_place_run {
  std::string token;
  std::string scope;
  std::string arguments;
  bool completed = false;
  std::size_t done = 0;
};

// What a root's record holds: its distinct lines but those of the runs
// in place (their start, samples and completion), in the order first
// written (none, and not present, when the root has no record or an
// empty one), and the runs in place it tells of, in the order they
// started. Lines other than those of runs in place of more than 1 MiB in
// all, which no real runs make, are the one line "(a record of more than
// 1 MiB)", which no run's arguments equal. Fails with a file error naming
// the record.
struct run_record {
  bool present = false;
  std::vector<std::string> lines;
  std::vector<in_place_run> in_place;
};
run_record read_run_record(const std::filesystem::path& out_dir);

// The scope of a run in place of `shard` (none: the whole listing), as
// in_place_run holds it.
std::string in_place_scope(const std::optional<shard_spec>& shard);

// The last run in place of `record` that took `scope`; none if none did.
const in_place_run* last_in_place_run(const run_record& record, const std::string& scope);

// The entry names that the run in place `token` recorded as put in place.
// Fails with a file error naming the record.
std::vector<std::filesystem::path> in_place_done(const std::filesystem::path& out_dir,
                                                 const std::string& token);

// Starts a run in place: under the record's lock (held by the caller),
// adds the line that names it, `token` (from fresh_in_place_token), `scope`
// and `arguments`, dropping first the samples' lines of the runs whose
// progress no longer counts (completed, or followed by another run of the
// same scope, this one's included): the record is then written afresh to
// a temporary file of the root (`staged_as`) and renamed over the old one.
void start_in_place_run(const std::filesystem::path& out_dir, const run_record& seen,
                        const std::string& token, const std::string& scope,
                        const std::string& arguments, const std::string& staged_as);

// A token that no other run in place of the root shares.
std::string fresh_in_place_token();

// The line of the record (with its newline) that says the run in place
// `token` put the sample `name` in place.
std::string in_place_done_line(const std::string& token, const std::filesystem::path& name);

// Adds `line` (with its newline) at the end of the record, under the
// record's lock, as a run in place does after each sample and once when
// it completes ("completed <token>"): one small write. Fails with a file
// error naming the record or its lock.
void add_in_place_line(const std::filesystem::path& out_dir, const std::string& line);

// The line that says the run in place `token` completed.
std::string in_place_completed_line(const std::string& token);

// The record's own exclusive lock ("<out_dir>/.morvane-run.lock"), held
// for its lifetime, under which a run reads its root's record, compares
// it with its arguments and adds to it, so that of two runs that start
// at once the second sees what the first wrote. Waits for another holder,
// calling `check_stop` (where given) between tries. Fails with a file
// error naming the lock file.
class run_record_lock {
 public:
  run_record_lock(const std::filesystem::path& out_dir, const stop_check& check_stop);
  ~run_record_lock();
  run_record_lock(const run_record_lock&) = delete;
  run_record_lock& operator=(const run_record_lock&) = delete;

 private:
  int fd_;
};

// Adds `arguments` to the record as read in `seen` unless it holds them
// already: one small write at the record's end, so that runs adding to it
// at the same moment both get in, and a write cut short leaves a line that
// no run's arguments equal.
void add_to_run_record(const std::filesystem::path& out_dir, const run_record& seen,
                       const std::string& arguments);

// Replaces the record with the one line `arguments`, as a run that
// overwrites what was there starts it afresh: written to a temporary file
// of the root (under the name `staged_as`) and renamed over the record.
void start_run_record_afresh(const std::filesystem::path& out_dir,
                             const std::string& arguments, const std::string& staged_as);

}  // namespace morvane
