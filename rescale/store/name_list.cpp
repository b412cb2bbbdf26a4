/*
 * Keeps many file names as one run of characters plus one 64-bit number for each name. Adding a
 * name appends its text and records where it ends; reading one back slices the pool between the
 * previous end and its own, then restores a suffix left out. Filtering squeezes the same two
 * buffers in place. The sorted set is built from one walk over a finished list and searched by
 * bisection.
 */
#include "rescale/store/name_list.h"

#include <algorithm>
#include <numeric>
#include <string>
#include <utility>

namespace morvane {

namespace fs = std::filesystem;

namespace {

using char_type = fs::path::value_type;
using view = std::basic_string_view<char_type>;

const view xml_suffix() {
  static const name_list::string_type suffix = fs::path(".xml").native();
  return suffix;
}

bool ends_with(view text, view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

}  // namespace

void name_list::push_back(const fs::path& name) {
  view text = name.native();
  std::uint64_t flag = 0;
  if (ends_with(text, xml_suffix())) {
    text.remove_suffix(xml_suffix().size());
    flag = dropped_xml;
  }
  pool_.append(text.data(), text.size());
  // The end moves up one bit to make room for the flag: "a.xml" then "bc" gives the pool "abc" and
  // the ends 3 (1 << 1 | 1) and 6 (3 << 1).
  ends_.push_back(static_cast<std::uint64_t>(pool_.size()) << 1 | flag);
}

fs::path name_list::operator[](std::size_t index) const {
  std::size_t start = index == 0 ? 0 : static_cast<std::size_t>(ends_[index - 1] >> 1);
  std::size_t end = static_cast<std::size_t>(ends_[index] >> 1);
  string_type text(pool_, start, end - start);
  if (ends_[index] & dropped_xml) text.append(xml_suffix().data(), xml_suffix().size());
  return fs::path(std::move(text));
}

std::size_t name_list::keep_if(const std::function<bool(const fs::path&)>& keep) {
  // Compacted in place: a kept name's text moves only towards the front.
  std::size_t kept = 0, written = 0, start = 0;
  for (std::size_t i = 0; i < ends_.size(); ++i) {
    std::size_t end = static_cast<std::size_t>(ends_[i] >> 1);
    // Name i still reads back whole while entries are being overwritten: entry i - 1 has been
    // rewritten only if nothing was dropped so far, and then with the value it already had.
    if (keep((*this)[i])) {
      // The two ranges may overlap, which move() allows and copy() does not.
      std::char_traits<char_type>::move(&pool_[0] + written, pool_.data() + start, end - start);
      written += end - start;
      ends_[kept++] = static_cast<std::uint64_t>(written) << 1 | (ends_[i] & dropped_xml);
    }
    start = end;
  }
  std::size_t dropped = ends_.size() - kept;
  ends_.resize(kept);
  pool_.resize(written);
  return dropped;
}

void name_list::shrink_to_fit() {
  pool_.shrink_to_fit();
  ends_.shrink_to_fit();
}

name_set::name_set(const name_list& names) {
  name_list::string_type text;
  std::vector<std::uint64_t> ends;
  ends.reserve(names.size());
  for (const fs::path& name : names) {
    // The suffix is included here, because contains() compares whole native names.
    text += name.native();
    ends.push_back(text.size());
  }
  auto name_at = [&](std::uint64_t i) {
    std::size_t start = i == 0 ? 0 : static_cast<std::size_t>(ends[i - 1]);
    return view(text).substr(start, static_cast<std::size_t>(ends[i]) - start);
  };
  std::vector<std::uint64_t> order(ends.size());
  std::iota(order.begin(), order.end(), std::uint64_t{0});
  std::sort(order.begin(), order.end(),
            [&](std::uint64_t a, std::uint64_t b) { return name_at(a) < name_at(b); });
  pool_.reserve(text.size());
  for (std::uint64_t& at : order) {
    view name = name_at(at);
    pool_.append(name.data(), name.size());
    at = pool_.size();  // the order is no longer needed where it has been read
  }
  ends_ = std::move(order);
}

name_set::view name_set::at(std::size_t index) const {
  std::size_t start = index == 0 ? 0 : static_cast<std::size_t>(ends_[index - 1]);
  return view(pool_).substr(start, static_cast<std::size_t>(ends_[index]) - start);
}

bool name_set::contains(const name_list::string_type& name) const {
  // Narrows to the first name not below the wanted one, in the order the sort used. When every
  // name is smaller, low ends at size(), so that is tested before at().
  std::size_t low = 0, high = ends_.size();
  view wanted = name;
  while (low < high) {
    std::size_t middle = low + (high - low) / 2;
    if (at(middle) < wanted) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  return low < ends_.size() && at(low) == wanted;
}

}  // namespace morvane
