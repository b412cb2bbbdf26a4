#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <libxml/tree.h>

#include "rescale/scale.h"

namespace morvane {

struct xml_document_deleter {
  void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};

// One annotation file's element tree.
using annotation_tree = std::unique_ptr<xmlDoc, xml_document_deleter>;

// Parses annotation file content in whatever encoding it declares. Never
// reads a DTD or an external entity and never substitutes entities, so a
// hostile file can neither pull in another file nor expand without bound.
// Content that is not well-formed fails with an xml error naming
// `xml_in_file`, with the line and column where the parser stopped.
annotation_tree parse_annotation(std::string_view bytes,
                                 const std::filesystem::path& xml_in_file);

// Rescales the boxes of `tree` in place. For every direct child "object" of
// the root, its first child "bndbox" has the texts of its first "xmin",
// "ymin", "xmax" and "ymax" children replaced by the truncated products
// with `resize_scale`; objects without "bndbox" stay as they are. Where the
// root has a child "size", the texts of its first "width" and "height"
// children become the rescaled image's `resized` sides, so that the file
// keeps describing its image. Nothing else changes. A missing coordinate,
// or one whose text is not a number, is a value error; an infinite product
// an overflow error; both name `xml_in_file`.
void rescale_annotation(xmlDoc& tree, double resize_scale, image_size resized,
                        const std::filesystem::path& xml_in_file);

// Reads, parses and rescales the annotation file at `xml_in_file`.
annotation_tree load_and_rescale_annotation(
    const std::filesystem::path& xml_in_file, double resize_scale,
    image_size resized);

// The whole tree serialised in UTF-8, with an XML declaration saying so.
std::string serialize_annotation(xmlDoc& tree,
                                 const std::filesystem::path& xml_out_file);

}  // namespace morvane
