/*
 * Tests named pasteboards: lookup by name, where the flag chooses whether a missing one is made,
 * typed values with their change count, and persistence. A persistent board has a copy in the
 * sandbox's Library/Pasteboards, from which a lookup can bring it back once it has left memory.
 * Each test sets up its ScopedSandbox first, before it touches a board.
 */
#include <gtest/gtest.h>

#include "platform/formats/KeyedArchive.h"
#include "platform/system/Pasteboard.h"
#include "testsupport/ScopedSandbox.h"

using namespace platform;

TEST(Pasteboard, FoundByNameOnlyOnceMade) {
  testsupport::ScopedSandbox sandbox;
  EXPECT_FALSE(Pasteboard::withName("quiedfvhcndoyj-0", false));
  EXPECT_FALSE(Pasteboard::withName("", true));
  auto board = Pasteboard::withName("quiedfvhcndoyj-0", true);
  ASSERT_TRUE(board);
  EXPECT_EQ(Pasteboard::withName("quiedfvhcndoyj-0", false), board);
  EXPECT_TRUE(board->items().empty());
  EXPECT_TRUE(board->valueForType("com.example.uuid").isNil());

  EXPECT_TRUE(board->setValue(Data::fromString("archive"), "com.example.uuid"));
  EXPECT_EQ(board->valueForType("com.example.uuid"), Value(Data::fromString("archive")));
  EXPECT_EQ(board->types(), std::vector<std::string>{"com.example.uuid"});
  EXPECT_TRUE(board->setItems({Dictionary{{"public.text", "a"}}, Dictionary{{"com.example.uuid", "b"}}}));
  // setItems has replaced the earlier value, and the lookup passes over the first item, which
  // lacks this type, to find "b" in the second.
  EXPECT_EQ(board->valueForType("com.example.uuid"), Value("b"));
  // One step for setValue and one for setItems, however many items it brought; the refused value
  // below adds none.
  EXPECT_EQ(board->changeCount(), 2);
  // Nothing a property list cannot hold.
  EXPECT_FALSE(board->setValue(Value::null(), "public.text"));
  EXPECT_EQ(board->changeCount(), 2);

  Pasteboard::remove("quiedfvhcndoyj-0");
  EXPECT_FALSE(Pasteboard::withName("quiedfvhcndoyj-0", false));
}

TEST(Pasteboard, PersistentOnesAreKeptInLibrary) {
  testsupport::ScopedSandbox sandbox;
  // The slash, the space and the non-ASCII letter must still give a single entry in the directory.
  const std::string name = "shared/ids ø";
  {
    auto board = Pasteboard::withName(name, true);
    board->setPersistent(true);
    board->setValue(Value(Dictionary{{"uuid", "x"}}), "com.example.ids");
  }
  auto library = sandbox.home() / "Library" / "Pasteboards";
  ASSERT_TRUE(std::filesystem::exists(library));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(library), {}), 1);

  // As if in a later run: only the copy in Library is left.
  Pasteboard::remove("nothing");  // harmless
  auto again = Pasteboard::withName(name, true);
  again->setPersistent(false);  // forgets the copy
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(library), {}), 0);
  again->setPersistent(true);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(library), {}), 1);

  // Drop it from memory only, then find it in Library.
  auto items = again->items();
  Pasteboard::remove(name);
  EXPECT_FALSE(Pasteboard::withName(name, false));
  again = Pasteboard::withName(name, true);
  again->setPersistent(true);
  again->setItems(items);
  // The directory holds one entry at this point, so the first is the board's file. It is copied
  // elsewhere because remove deletes the file as well as the board in memory.
  auto kept = std::filesystem::directory_iterator(library)->path();
  std::filesystem::path copy = sandbox.home() / "kept.plist";
  std::filesystem::copy_file(kept, copy);
  Pasteboard::remove(name);
  // copy_file throws if its target exists, so this also relies on remove having deleted the file.
  // With nothing left in memory, the lookup below can succeed only from disk.
  std::filesystem::copy_file(copy, kept);
  auto found = Pasteboard::withName(name, false);
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->isPersistent());
  EXPECT_EQ(found->valueForType("com.example.ids"), Value(Dictionary{{"uuid", "x"}}));
  Pasteboard::remove(name);
}
