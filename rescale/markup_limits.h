#pragma once

// What an annotation may cost before libxml2 parses it.

#include <filesystem>
#include <string_view>

namespace morvane {

// The most attributes one start tag may have. libxml2 checks each
// attribute of a tag against every one before it, so a tag of N
// attributes costs N^2 / 2 comparisons: 200,000 of them take over a
// minute. Real annotations have a handful.
constexpr unsigned max_attributes_per_element = 256;

// Throws a parse error (error_kind::xml, naming `xml_in_file` and the line)
// if a start tag of the document `bytes` has more than
// max_attributes_per_element attributes. Reads the document once, in the
// code units its first bytes show (UTF-16 and UCS-4 of either byte order,
// otherwise bytes, as every ASCII-based encoding has them); attributes are
// counted by their '=' outside quotes, in tags outside comments, CDATA
// sections and processing instructions.
void refuse_costly_markup(std::string_view bytes, const std::filesystem::path& xml_in_file);

}  // namespace morvane
