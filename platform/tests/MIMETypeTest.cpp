/*
 * Checks lookups between file extensions and MIME types: letter case is ignored, a path is read by
 * its file's extension, and an unknown, empty or missing extension gives no value.
 */
#include <gtest/gtest.h>

#include "platform/files/MIMEType.h"

using namespace platform;

TEST(MIMEType, FromTheSystemTable) {
  EXPECT_EQ(mimeTypeForExtension("png"), "image/png");
  EXPECT_EQ(mimeTypeForExtension("PNG"), "image/png");
  EXPECT_EQ(mimeTypeForExtension("html"), "text/html");
  EXPECT_EQ(mimeTypeForExtension("json"), "application/json");
  EXPECT_EQ(mimeTypeForPath("/a/b/photo.JPG"), "image/jpeg");
  EXPECT_FALSE(mimeTypeForExtension("no-such-extension"));
  EXPECT_FALSE(mimeTypeForExtension(""));
  EXPECT_FALSE(mimeTypeForPath("/a/b/README"));
  EXPECT_EQ(preferredExtensionForMIMEType("image/png"), "png");
}
