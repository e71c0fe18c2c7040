// Batched whole reads: done exactly where one read of the hinted size finds
// the whole file, and every other file left as it was for the caller.
#include "base/batchread.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "common/tempdir.h"

namespace tw {
namespace {

struct Want {
  std::string name;
  size_t hint;
  bool done;
  std::string content;  // when done
};

TEST(BatchRead, DoneOnlyWhereTheHintWasRight) {
  test::TempDir t;
  t.write("exact.txt", "twelve bytes");
  t.write("empty.txt", "");
  t.write("grew.txt", "longer than it was");
  t.write("shrank.txt", "short");
  ASSERT_EQ(::mkdir((t / "folder.txt").c_str(), 0755), 0);
  ASSERT_EQ(::mkfifo((t / "fifo.txt").c_str(), 0644), 0);
  const std::vector<Want> want = {
      {"exact.txt", 12, true, "twelve bytes"},
      {"empty.txt", 0, true, ""},
      {"grew.txt", 6, false, ""},
      {"shrank.txt", 40, false, ""},
      {"missing.txt", 3, false, ""},
      {"folder.txt", 0, false, ""},
      {"fifo.txt", 7, false, ""},
      {"../escape", 1, false, ""},
  };
  Fd dir(::open(t.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir);
  std::vector<WholeRead> reads;
  for (const Want& w : want) reads.push_back({w.name.c_str(), w.hint, false, 0});
  BatchReader batch;
  // Twice with the same ring: the second batch meets the buffers the first
  // one left, longer than some of its files.
  for (int round = 0; round < 2; round++) {
    for (WholeRead& r : reads) r.done = false;
    std::string text = "kept";
    batch.read(dir.get(), reads, text);
    bool any = false;
    for (size_t i = 0; i < want.size(); i++) any = any || reads[i].done;
    if (!any) GTEST_SKIP() << "the kernel offers no ring here; every read is left to the caller";
    // The contents of the files done, one after another behind what the
    // text held, and nothing of the others.
    std::string all = "kept";
    for (size_t i = 0; i < want.size(); i++) {
      EXPECT_EQ(reads[i].done, want[i].done) << want[i].name;
      if (!reads[i].done) continue;
      EXPECT_EQ(reads[i].at, all.size()) << want[i].name;
      all += want[i].content;
    }
    EXPECT_EQ(text, all);
  }
}

TEST(BatchRead, ManyBatchesOnManyThreads) {
  // More files than a ring holds at once, read by threads taking turns
  // with the kept rings.
  test::TempDir t;
  std::vector<std::string> names;
  for (int i = 0; i < 300; i++) {
    names.push_back("f" + std::to_string(i));
    t.write(names.back(), std::string(static_cast<size_t>(i), static_cast<char>('a' + i % 26)));
  }
  Fd dir(::open(t.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir);
  BatchReader batch;
  std::vector<int> wrong(8, 0), done(8, 0);
  std::vector<std::thread> threads;
  for (size_t k = 0; k < wrong.size(); k++) {
    threads.emplace_back([&, k] {
      for (int round = 0; round < 5; round++) {
        std::vector<WholeRead> reads;
        for (size_t i = 0; i < names.size(); i++) reads.push_back({names[i].c_str(), i, false, 0});
        std::string text;
        batch.read(dir.get(), reads, text);
        for (size_t i = 0; i < names.size(); i++) {
          if (!reads[i].done) continue;
          done[k]++;
          if (text.compare(reads[i].at, i, std::string(i, static_cast<char>('a' + i % 26))) != 0) wrong[k]++;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (size_t k = 0; k < wrong.size(); k++) {
    EXPECT_EQ(wrong[k], 0);
    // All or nothing: a ring reads every one of them, no ring none.
    EXPECT_TRUE(done[k] == 0 || done[k] == 5 * 300) << done[k];
  }
}

}  // namespace
}  // namespace tw
