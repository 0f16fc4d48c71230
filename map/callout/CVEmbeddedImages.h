#pragma once
// The callout's small built-in images: PNG files carried as Base64 text,
// each under its name (with "$2x" appended for a screen of scale 2).

#include <string_view>
#include <vector>

struct CVEmbeddedImage {
  std::string_view name;
  std::string_view base64;
};

const std::vector<CVEmbeddedImage>& cvEmbeddedImages();
