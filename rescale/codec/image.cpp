/*
 * Turns image file content into upright pixels, resized and placed on their output, and encodes
 * pixels back into file content. rescale_image_content first tries load_scaled, which decodes a
 * JPEG already shrunk; where that gives nothing, it decodes in full, asks geometry_of for the
 * sizes and offsets, resamples, and has placed_image pad or cut the result. Decoding goes by the
 * content's signature, encoding by the file name's extension. An optional image_buffers carries
 * reused memory through these steps, so a result can share pixels with it. Failures of OpenCV and
 * of allocation are caught around the costly steps and rethrown as image errors naming the file
 * and the step.
 */
#include "rescale/codec/image.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include <opencv2/imgproc.hpp>

#include "rescale/codec/declared_data.h"
#include "rescale/codec/exif.h"
#include "rescale/codec/format_orientation.h"
#include "rescale/codec/image_buffers.h"
#include "rescale/codec/jpeg.h"
#include "rescale/codec/opencv_codecs.h"
#include "rescale/codec/orientation.h"
#include "rescale/codec/png_decode.h"
#include "rescale/codec/scaled_decode.h"
#include "rescale/error.h"
#include "rescale/number_text.h"
#include "rescale/scale.h"

namespace morvane {

namespace fs = std::filesystem;

namespace {

// Fills the parts of `canvas` outside `inside` with `value` (blue, green,
// red): the bands above and below it, and those beside it.
void fill_around(cv::Mat& canvas, const cv::Rect& inside, const std::array<int, 3>& value) {
  cv::Scalar colour(value[0], value[1], value[2]);
  // The top and bottom bands span the full width and the side bands just the height of `inside`,
  // so no pixel is filled twice and none inside is touched. On a 10x8 canvas with a 6x5 image at
  // (2,1), the bands are 10x1, 10x2 at y 6, 2x5 at x 0 and 2x5 at x 8: 50 pixels, which with the
  // image's 30 make 80.
  cv::Rect bands[] = {
      {0, 0, canvas.cols, inside.y},
      {0, inside.y + inside.height, canvas.cols, canvas.rows - inside.y - inside.height},
      {0, inside.y, inside.x, inside.height},
      {inside.x + inside.width, inside.y, canvas.cols - inside.x - inside.width, inside.height}};
  for (const cv::Rect& band : bands) {
    // A band is empty where the image touches that edge of the canvas.
    if (band.width > 0 && band.height > 0) canvas(band).setTo(colour);
  }
}

// Linear breaks out to the final return, which also serves a value outside the enumeration. With
// no default label, a compiler can warn when a new method is not handled here.
int opencv_flag(interpolation method) {
  switch (method) {
    case interpolation::area: return cv::INTER_AREA;
    case interpolation::cubic: return cv::INTER_CUBIC;
    case interpolation::lanczos: return cv::INTER_LANCZOS4;
    case interpolation::nearest: return cv::INTER_NEAREST;
    case interpolation::linear: break;
  }
  return cv::INTER_LINEAR;
}


void refuse_beyond_limits(declared_size size, std::uint64_t max_pixels,
                          const fs::path& jpg_in_file) {
  if (std::optional<std::string> beyond = size_beyond_limits(size, max_pixels, true)) {
    throw error(error_kind::image, "decode image", jpg_in_file, *beyond);
  }
}

// The order of the checks matters: the limit and the test for missing data come before the
// decoders they guard, so refused content costs no image-sized memory there.
cv::Mat decode_within_limits(const std::vector<unsigned char>& bytes,
                             const fs::path& jpg_in_file, std::uint64_t max_pixels,
                             image_buffers* buffers) {
  if (bytes.empty()) {
    throw error(error_kind::image, "decode image", jpg_in_file, "empty file");
  }
  // A JPEG takes its limit along in the request and so skips the header_size check. One that is
  // neither decoded nor corrupt is left to OpenCV: it falls through to opencv_imdecode, and its
  // size is checked after that.
  if (looks_like_jpeg(bytes.data(), bytes.size())) {
    jpeg_decode_request request;
    request.max_pixels = max_pixels;
    request.buffers = buffers;
    jpeg_decoding decoding = decode_jpeg(bytes.data(), bytes.size(), request);
    if (decoding.outcome == jpeg_outcome::decoded) return std::move(decoding.image);
    if (decoding.outcome == jpeg_outcome::corrupt) {
      throw error(error_kind::image, "decode image", jpg_in_file, decoding.problem);
    }
  } else if (std::optional<declared_size> declared = header_size(bytes.data(), bytes.size())) {
    refuse_beyond_limits(*declared, max_pixels, jpg_in_file);
  }
  if (std::optional<std::string> short_by = data_cut_short(bytes.data(), bytes.size())) {
    throw error(error_kind::image, "decode image", jpg_in_file, *short_by);
  }
  if (looks_like_png(bytes.data(), bytes.size())) {
    // The pixels are turned here by the orientation read from the same bytes. A transposing turn
    // cannot be made in place, hence a second buffer, `turned`, beside `decoded`.
    cv::Mat image = decode_png(bytes, jpg_in_file, buffers ? &buffers->decoded : nullptr);
    apply_exif_orientation(image, png_orientation(bytes.data(), bytes.size()),
                           buffers ? &buffers->turned : nullptr);
    return image;
  }
  cv::Mat im_inp = opencv_imdecode(bytes, jpg_in_file);
  if (im_inp.empty()) {
    throw error(error_kind::image, "decode image", jpg_in_file,
                "not an image in a supported format");
  }
  // The formats whose size is not read from their header are held to the
  // limit here, with OpenCV's own limits having bounded what they cost.
  refuse_beyond_limits({std::uint64_t(im_inp.cols), std::uint64_t(im_inp.rows)}, max_pixels,
                       jpg_in_file);
  return im_inp;
}

// decode_within_limits, with the failures of allocation as image errors.
cv::Mat decode_in_full(const std::vector<unsigned char>& bytes, const fs::path& jpg_in_file,
                       std::uint64_t max_pixels, image_buffers* buffers) {
  try {
    return decode_within_limits(bytes, jpg_in_file, max_pixels, buffers);
  } catch (const cv::Exception& e) {  // the image's allocation
    throw error(error_kind::image, "decode image", jpg_in_file, opencv_failure(e));
  } catch (const std::bad_alloc&) {
    throw error(error_kind::image, "decode image", jpg_in_file, "out of memory");
  }
}

std::array<int, 3> pad_of(const resize_options& options) {
  // Without a pad_value the three channels get the same default, so the fill is a shade of grey.
  return options.pad_value.value_or(
      std::array<int, 3>{default_pad_value, default_pad_value, default_pad_value});
}

// `scaled`, a `stored` image decoded at 1/denom in its stored orientation,
// resampled to the upright `output` and turned upright by `orientation`.
cv::Mat resampled_upright(const cv::Mat& scaled, image_size stored, unsigned denom,
                          image_size output, int orientation, interpolation method,
                          const fs::path& jpg_in_file, image_buffers* buffers) {
  // Resampling happens before turning, so the target has to be expressed in the stored
  // orientation. For an upright output of 600x800 and orientation 6, a quarter turn, the pixels
  // are resampled to 800x600 and then transposed to 600x800.
  image_size stored_output = turned_size(output, orientation);
  std::vector<float> own_rows;
  try {
    cv::Mat into = buffers ? buffers->resized.image(stored_output.height, stored_output.width,
                                                    CV_8UC3)
                           : cv::Mat();
    // The row storage is borrowed from the buffers to be reused across images; without them it is
    // the local vector, which lives as long as this call.
    cv::Mat resized = resample_scaled(scaled, stored, denom, stored_output, method,
                                      buffers ? buffers->rows : own_rows, into);
    apply_exif_orientation(resized, orientation, buffers ? &buffers->turned : nullptr);
    return resized;
  } catch (const cv::Exception& e) {
    throw error(error_kind::image, "resize image", jpg_in_file, opencv_failure(e));
  } catch (const std::bad_alloc&) {
    throw error(error_kind::image, "resize image", jpg_in_file, "out of memory");
  }
}

// A JPEG decoded scaled and resampled to its output size (in the stored
// orientation, then turned upright), or nothing where shrink-on-load does
// not apply: content that is no JPEG or that is left to OpenCV, a factor
// above 1/2, `nearest`; the decode in full then does the work, and where
// the header cannot be read or the output size is wrong, says why.
std::optional<rescaled_image> load_scaled(const std::vector<unsigned char>& bytes,
                                          const fs::path& jpg_in_file, double resize_scale,
                                          const resize_options& options, std::uint64_t max_pixels,
                                          image_buffers* buffers) {
  if (!looks_like_jpeg(bytes.data(), bytes.size())) return std::nullopt;
  std::optional<jpeg_header> header = read_jpeg_header(bytes.data(), bytes.size());
  if (!header || header->width == 0 || header->height == 0) return std::nullopt;
  // A JPEG header stores each side in 16 bits, at most 65535, so the casts to int lose nothing.
  image_size stored{static_cast<int>(header->width), static_cast<int>(header->height)};
  // Values that turn nothing become 0 for the size and pixel work below; the result still reports
  // the header's own value, as decoded_orientation does.
  int orientation = orientation_turns(header->orientation) ? header->orientation : 0;
  image_size input = turned_size(stored, orientation);
  std::optional<sample_geometry> geometry;
  try {
    geometry = geometry_of(input, resize_scale, options, jpg_in_file);
  } catch (const error&) {
    // The error is not lost: rescale_image_content then decodes in full and calls geometry_of
    // again outside such a catch.
    return std::nullopt;
  }
  // The larger factor belongs to the side that shrinks least. With factors 0.2 and 0.3, 0.3 is
  // passed, so the choice of denominator is not led by the side that could stand more shrinking.
  unsigned denom = shrink_denominator(input, geometry->scaled,
                                      std::max(geometry->factor_x, geometry->factor_y),
                                      options.method);
  if (denom == 1) return std::nullopt;
  jpeg_decode_request request;
  request.max_pixels = max_pixels;
  request.scale_denom = denom;
  // resampled_upright expects stored orientation and turns the pixels itself; turning them in the
  // decoder too would apply the orientation twice.
  request.turn = false;
  request.buffers = buffers;
  jpeg_decoding decoding;
  try {
    decoding = decode_jpeg(bytes.data(), bytes.size(), request);
  } catch (const std::bad_alloc&) {
    throw error(error_kind::image, "decode image", jpg_in_file, "out of memory");
  }
  if (decoding.outcome == jpeg_outcome::left_to_opencv) return std::nullopt;
  if (decoding.outcome == jpeg_outcome::corrupt) {
    throw error(error_kind::image, "decode image", jpg_in_file, decoding.problem);
  }
  cv::Mat resized = resampled_upright(decoding.image, stored, denom, geometry->scaled,
                                      orientation, options.method, jpg_in_file, buffers);
  try {
    // No canvas is passed, so a padded image is copied onto a newly allocated one, while a cropped
    // one stays a window into `resized`.
    resized = placed_image(resized, *geometry, pad_of(options));
  } catch (const cv::Exception& e) {
    throw error(error_kind::image, "resize image", jpg_in_file, opencv_failure(e));
  }
  // `input` is the full upright size from the header, not that of the shrunken decode, so callers
  // see the same sizes whichever path was taken.
  return rescaled_image{resized, input, geometry->output, geometry->factor_x,
                        header->orientation, *geometry};
}

}  // namespace

cv::Mat decode_image(const std::vector<unsigned char>& bytes,
                     const fs::path& jpg_in_file, std::uint64_t max_pixels) {
  return decode_in_full(bytes, jpg_in_file, max_pixels, nullptr);
}

int decoded_orientation(const std::vector<unsigned char>& bytes) {
  const unsigned char* data = bytes.data();
  if (looks_like_jpeg(data, bytes.size())) {
    std::optional<jpeg_header> header = read_jpeg_header(data, bytes.size());
    return header ? header->orientation : 0;
  }
  if (looks_like_png(data, bytes.size())) return png_orientation(data, bytes.size());
  if (looks_like_tiff(data, bytes.size())) return tiff_orientation(data, bytes.size());
  return 0;
}

image_size scaled_image_size(image_size input, double resize_scale,
                             const fs::path& jpg_in_file) {
  return geometry_of(input, resize_scale, {}, jpg_in_file).scaled;
}

sample_scale scale_to_longest_side(image_size input, int max_side, bool upscale,
                                   const fs::path& jpg_in_file) {
  resize_options options;
  options.max_side = max_side;
  options.upscale = upscale;
  // The factor of 1 is a filler, since max_side sets the size. For 4000x3000 and a max_side of
  // 1000 the result is factor 0.25 and 1000x750.
  sample_geometry geometry = geometry_of(input, 1, options, jpg_in_file);
  return {geometry.factor_x, geometry.scaled};
}

cv::Mat placed_image(const cv::Mat& resized, const sample_geometry& geometry,
                     const std::array<int, 3>& pad_value, cv::Mat canvas) {
  if (geometry.place == placement::scaled) return resized;
  const image_size& out = geometry.output;
  if (geometry.place == placement::cropped) {
    // When cropping, the offsets place the scaled image relative to the output and are zero or
    // negative, so negating them gives the window's corner. A 400x300 image cut to 300x300 with
    // offset_x -50 gives the window starting at x 50.
    return resized(cv::Rect(-geometry.offset_x, -geometry.offset_y, out.width, out.height));
  }
  // create keeps the given memory when size and type already match and allocates otherwise, so the
  // caller must use the returned canvas.
  canvas.create(out.height, out.width, resized.type());
  cv::Rect inside(geometry.offset_x, geometry.offset_y, resized.cols, resized.rows);
  fill_around(canvas, inside, pad_value);
  cv::Mat window = canvas(inside);
  // Equal data pointers mean the image was resampled straight into this window; the border fill
  // above left its pixels alone, so nothing needs copying.
  if (window.data != resized.data) resized.copyTo(window);
  return canvas;
}

cv::Mat resize_image(const cv::Mat& im_inp, image_size output, interpolation method,
                     const fs::path& jpg_in_file, cv::Mat into) {
  // This copy of the header shares `into`'s pixels. cv::resize writes there if size and type
  // match, else it allocates and `into` stays unchanged, so the return value is the one to use.
  cv::Mat im_resize = into;
  try {
    cv::resize(im_inp, im_resize, cv::Size(output.width, output.height), 0, 0,
               opencv_flag(method));
  } catch (const cv::Exception& e) {
    throw error(error_kind::image, "resize image", jpg_in_file, opencv_failure(e));
  }
  return im_resize;
}

rescaled_image rescale_image_content(const std::vector<unsigned char>& bytes,
                                     const fs::path& jpg_in_file, double resize_scale,
                                     const resize_options& options, std::uint64_t max_pixels,
                                     image_buffers* buffers) {
  if (options.shrink_on_load) {
    if (std::optional<rescaled_image> scaled =
            load_scaled(bytes, jpg_in_file, resize_scale, options, max_pixels, buffers)) {
      return *std::move(scaled);
    }
  }
  cv::Mat im_inp = decode_in_full(bytes, jpg_in_file, max_pixels, buffers);
  // The decoded image is already upright, so these are upright sizes; the orientation read below
  // is for the result and turns nothing further.
  image_size input{im_inp.cols, im_inp.rows};
  sample_geometry geometry = geometry_of(input, resize_scale, options, jpg_in_file);
  int orientation = decoded_orientation(bytes);
  if (geometry.place != placement::padded) {
    cv::Mat into = buffers ? buffers->resized.image(geometry.scaled.height, geometry.scaled.width,
                                                    im_inp.type())
                           : cv::Mat();
    cv::Mat resized = resize_image(im_inp, geometry.scaled, options.method, jpg_in_file, into);
    return {placed_image(resized, geometry, pad_of(options)), input, geometry.output,
            geometry.factor_x, orientation, geometry};
  }
  // Padded: resampled straight into its place on the canvas.
  cv::Mat canvas;
  try {
    // The canvas starts with undefined or leftover pixels; placed_image fills the border after the
    // resampling.
    canvas = buffers ? buffers->resized.image(geometry.output.height, geometry.output.width,
                                              im_inp.type())
                     : cv::Mat(geometry.output.height, geometry.output.width, im_inp.type());
  } catch (const cv::Exception& e) {
    throw error(error_kind::image, "resize image", jpg_in_file, opencv_failure(e));
  }
  cv::Mat window = canvas(cv::Rect(geometry.offset_x, geometry.offset_y, geometry.scaled.width,
                                   geometry.scaled.height));
  // The return value can be dropped because the window has exactly the requested size and type, so
  // the pixels land in the canvas. placed_image then recognises the window by its data pointer and
  // fills just the border.
  resize_image(im_inp, geometry.scaled, options.method, jpg_in_file, window);
  return {placed_image(window, geometry, pad_of(options), canvas), input, geometry.output,
          geometry.factor_x, orientation, geometry};
}

std::vector<unsigned char> encode_jpeg(const cv::Mat& im_resize, int quality,
                                       const fs::path& jpg_out_file,
                                       std::vector<unsigned char>* scratch) {
  std::optional<std::vector<unsigned char>> bytes;
  try {
    bytes = encode_jpeg_bgr(im_resize, quality, scratch);
  } catch (const std::bad_alloc&) {
    throw error(error_kind::image, "encode image", jpg_out_file, "out of memory");
  }
  // The encoder reports its own failure by an empty optional, while running out of memory arrives
  // as an exception; both become image errors.
  if (!bytes) {
    throw error(error_kind::image, "encode image", jpg_out_file,
                "the JPEG encoder failed");
  }
  return *std::move(bytes);
}

std::vector<unsigned char> encode_image(const cv::Mat& im_resize, int quality,
                                        const fs::path& image_out_file,
                                        std::vector<unsigned char>* scratch) {
  std::string extension;
  for (char c : image_out_file.extension().u8string()) {
    // tolower is undefined for negative values, which bytes of a non-ASCII name can be as plain
    // char, hence the cast to unsigned char. "Photo.JPG" gives ".jpg".
    extension += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  if (extension == ".jpg" || extension == ".jpeg" || extension == ".jpe") {
    return encode_jpeg(im_resize, quality, image_out_file, scratch);
  }
  // Neither `quality` nor `scratch` has any effect on this path.
  return opencv_imencode(extension, im_resize, image_out_file);
}

}  // namespace morvane
