// Index pools: the documented words and orders, a random mix against a deque with and without a
// tail, a second free of one element, and empty pools.
#include "common/memory/index_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <random>
#include <vector>

#include "support/log_recorder.h"

namespace {

int32_t WordAt(const std::vector<char>& pool, int stride, int i) {
  int32_t w;
  std::memcpy(&w, pool.data() + i * stride, 4);
  return w;
}

TEST(IndexPool, WordsAndOrders) {
  std::vector<char> pool(3 * 8);
  int head = 99, last = 99;
  InitPool(pool.data(), 3, 8, &head, &last);
  EXPECT_EQ(WordAt(pool, 8, 0), 2);
  EXPECT_EQ(WordAt(pool, 8, 1), 4);
  EXPECT_EQ(WordAt(pool, 8, 2), -2);
  EXPECT_EQ(head, 0);
  EXPECT_EQ(last, 2);
  EXPECT_EQ(PoolCountFree(pool.data(), 8, head), 3);
  EXPECT_EQ(PoolAlloc(pool.data(), 8, &head), 0);
  EXPECT_EQ(WordAt(pool, 8, 0) & 1, 1);
  EXPECT_EQ(PoolAlloc(pool.data(), 8, &head), 1);
  EXPECT_EQ(PoolAlloc(pool.data(), 8, &head), 2);
  EXPECT_EQ(PoolAlloc(pool.data(), 8, &head), -1);
  EXPECT_EQ(PoolCountFree(pool.data(), 8, head), 0);

  // Without a tail the most recently freed goes out first.
  PoolFree(pool.data(), 8, &head, 1, nullptr);
  EXPECT_EQ(WordAt(pool, 8, 1) & 1, 0);
  PoolFree(pool.data(), 8, &head, 2, nullptr);
  EXPECT_EQ(PoolAlloc(pool.data(), 8, &head), 2);
  EXPECT_EQ(PoolAlloc(pool.data(), 8, &head), 1);

  // With a tail on an empty list, head and tail become the freed index.
  int tail = -1;
  PoolFree(pool.data(), 8, &head, 0, &tail);
  EXPECT_EQ(head, 0);
  EXPECT_EQ(tail, 0);
  EXPECT_EQ(WordAt(pool, 8, 0), -2);

  std::vector<char> one(4);
  InitPool(one.data(), 1, 4, &head, &last);
  EXPECT_EQ(WordAt(one, 4, 0), -2);
  EXPECT_EQ(head, 0);
  EXPECT_EQ(last, 0);
}

TEST(IndexPool, EmptyPoolsWriteNothing) {
  for (int count : {0, -1, -1000}) {
    std::vector<char> guard(64, 0x3C);
    int head = 5, last = 5;
    InitPool(guard.data() + 32, count, 8, &head, &last);
    for (char c : guard) ASSERT_EQ(c, 0x3C) << count;
    EXPECT_EQ(head, -1);
    EXPECT_EQ(last, -1);
    EXPECT_EQ(PoolAlloc(guard.data() + 32, 8, &head), -1);
    InitPool(guard.data() + 32, count, 8, &head, nullptr);
    EXPECT_EQ(head, -1);
  }
}

// The pool against a deque of free indices: allocations pop its front, frees push its front (no tail)
// or its back (tail). Every few steps a free element is freed again, which must change nothing.
void RandomMix(bool useTail, int stride) {
  const int count = 200;
  std::vector<char> pool(static_cast<size_t>(count) * stride, 0x77);
  int head, last;
  InitPool(pool.data(), count, stride, &head, useTail ? &last : nullptr);
  std::deque<int> model;
  for (int i = 0; i < count; ++i) model.push_back(i);
  std::vector<int> used;
  std::mt19937 random(useTail ? 3 : 4);
  cvtest::LogRecorder log;
  for (int step = 0; step < 20000; ++step) {
    int op = static_cast<int>(random() % 10);
    if (op < 5) {
      int got = PoolAlloc(pool.data(), stride, &head);
      if (model.empty()) {
        ASSERT_EQ(got, -1);
      } else {
        ASSERT_EQ(got, model.front()) << step;
        model.pop_front();
        used.push_back(got);
        // The caller's bytes of the element are the caller's.
        std::memset(pool.data() + got * stride + 4, step & 0xFF, static_cast<size_t>(stride - 4));
      }
    } else if (op < 9 && !used.empty()) {
      size_t k = random() % used.size();
      int index = used[k];
      used.erase(used.begin() + static_cast<long>(k));
      PoolFree(pool.data(), stride, &head, index, useTail ? &last : nullptr);
      if (useTail) {
        model.push_back(index);
      } else {
        model.push_front(index);
      }
    } else if (!model.empty()) {
      size_t before = log.Count();
      int index = model[random() % model.size()];
      PoolFree(pool.data(), stride, &head, index, useTail ? &last : nullptr);
      ASSERT_EQ(log.Count(), before + 1) << "a second free is logged";
      ASSERT_TRUE(log.ContainsAt(K7LOG_ERROR, "already free"));
    }
    ASSERT_EQ(PoolCountFree(pool.data(), stride, head), static_cast<int>(model.size()));
    if (useTail && !model.empty()) {
      ASSERT_EQ(last, model.back());
    }
  }
  // Draining gives every free element exactly once.
  std::vector<bool> seen(count, false);
  for (int index; (index = PoolAlloc(pool.data(), stride, &head)) >= 0;) {
    ASSERT_FALSE(seen[index]);
    seen[index] = true;
  }
  EXPECT_EQ(static_cast<size_t>(std::count(seen.begin(), seen.end(), true)), model.size());
}

TEST(IndexPool, RandomMixWithoutTail) { RandomMix(false, 8); }
TEST(IndexPool, RandomMixWithTail) { RandomMix(true, 8); }
TEST(IndexPool, RandomMixUnalignedStride) { RandomMix(true, 5); }

TEST(IndexPool, SecondFreeInsideAListHandsNothingOutTwice) {
  std::vector<char> pool(4 * 4);
  int head, last;
  InitPool(pool.data(), 4, 4, &head, &last);
  int a = PoolAlloc(pool.data(), 4, &head);
  int b = PoolAlloc(pool.data(), 4, &head);
  PoolFree(pool.data(), 4, &head, a, nullptr);
  PoolFree(pool.data(), 4, &head, b, nullptr);
  PoolFree(pool.data(), 4, &head, a, nullptr);  // a is inside the list, behind b
  std::vector<int> out;
  for (int i; (i = PoolAlloc(pool.data(), 4, &head)) >= 0;) {
    out.push_back(i);
    ASSERT_LE(out.size(), 4u) << "a cycle hands elements out again";
  }
  EXPECT_EQ(out, (std::vector<int>{b, a, 2, 3}));
}

}  // namespace
