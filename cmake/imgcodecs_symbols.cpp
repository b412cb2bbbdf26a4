// Compiled, never linked, when the build is configured: its references to
// the two functions of OpenCV's image codecs that the library loads by
// name are what the compiler calls them, the names the library looks up.
#include <opencv2/imgcodecs.hpp>

using imdecode_function = cv::Mat (*)(const cv::_InputArray&, int);
using imencode_function = bool (*)(const cv::String&, const cv::_InputArray&,
                                   std::vector<unsigned char>&, const std::vector<int>&);

imdecode_function imdecode_reference = &cv::imdecode;
imencode_function imencode_reference = &cv::imencode;
