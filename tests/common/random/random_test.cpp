/*
 * Checks the random generators by comparing their output with independent references:
 * std::mt19937, fixed expected numbers and a recurrence written out by hand. The class tests run a
 * generator and its reference in lockstep from one seed, so each draw taken on one side has to be
 * taken on the other too. The thread tests at the end go through free functions that work on a
 * generator belonging to the calling thread. They therefore reseed first wherever exact numbers
 * are expected, and read another thread's results after joining it.
 */
#include "common/random/random.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <barrier>
#include <cstring>
#include <random>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "common/system/time_utils.h"

namespace {

TEST(MtRandTest, MatchesStdMt19937) {
  CMTRand_int32 ours(5489u);
  std::mt19937 reference(5489u);
  unsigned last = 0;
  for (int i = 0; i < 10000; ++i) {
    last = ours.Generate();
    ASSERT_EQ(last, reference()) << "draw " << i;
  }
  EXPECT_EQ(last, 4123659995u);  // the standard's check value for the 10000th draw

  CMTRand_int32 by_default;
  EXPECT_TRUE(by_default.IsInitialized());
  EXPECT_EQ(by_default.Generate(), 3499211612u);
  EXPECT_EQ(by_default.rand_int32(), 581869302u);
  EXPECT_EQ(by_default.Generate(), 3890346734u);

  // The seeds cover both ends of the unsigned range. The state holds 624 words, so 1300 draws need
  // it regenerated at draws 1, 625 and 1249, which takes the comparison across two block borders.
  for (unsigned seed : {0u, 1u, 0xFFFFFFFFu, 19650218u}) {
    CMTRand_int32 a(seed);
    std::mt19937 b(seed);
    for (int i = 0; i < 1300; ++i) ASSERT_EQ(a.Generate(), b()) << "seed " << seed << " draw " << i;
  }
}

TEST(MtRandTest, ArraySeedingGivesThePublishedOutput) {
  const unsigned key[4] = {0x123, 0x234, 0x345, 0x456};
  CMTRand_int32 g(key, 4);
  const unsigned expected[] = {1067595299u, 955945823u, 477289528u, 4107218783u, 4228976476u,
                               3344332714u, 3355579695u, 227628506u, 810200273u, 2591290167u};
  for (unsigned e : expected) EXPECT_EQ(g.Generate(), e);

  // Reseeding replaces the whole state.
  g.seed(5489u);
  EXPECT_EQ(g.Generate(), 3499211612u);
  g.seed(key, 4);
  EXPECT_EQ(g.Generate(), 1067595299u);
}

TEST(MtRandTest, AbsentKeySeedsAsZeroKey) {
  const unsigned zero[1] = {0};
  CMTRand_int32 reference(zero, 1);
  const unsigned first = reference.Generate();
  // A null pointer with a positive length, a zero length and a negative length must all give the
  // generator that the one-word key {0} gives. The closing check with the key {77} shows that real
  // keys are not treated that way.
  CMTRand_int32 null_key(nullptr, 4);
  EXPECT_EQ(null_key.Generate(), first);
  const unsigned some[1] = {77};
  CMTRand_int32 empty(some, 0);
  EXPECT_EQ(empty.Generate(), first);
  CMTRand_int32 negative(some, -3);
  EXPECT_EQ(negative.Generate(), first);
  CMTRand_int32 real(some, 1);
  EXPECT_NE(real.Generate(), first);
}

// Steps two copies of a generator until the integer draw reaches the top 128 values; the float
// draw at the same step must still be below 1.
template <typename Generator>
void ExpectTopDrawBelowOne(const Generator& start) {
  // Both copies start from the same state. The first finds the step at which a top value appears,
  // the second replays one draw fewer and then asks for a float, so GenerateFloat consumes exactly
  // that integer. This relies on a float costing one draw.
  Generator ints = start;
  Generator floats = start;
  unsigned v = 0;
  long steps = 0;
  do {
    v = ints.Generate();
    ++steps;
  } while (v < 0xFFFFFF80u && steps < 100000);
  // The loop can also end at its cap of 100000 steps, and without this check the float test below
  // would then run on an ordinary value.
  ASSERT_GE(v, 0xFFFFFF80u) << "the sequence never reached the top values";
  for (long i = 1; i < steps; ++i) floats.Generate();
  const float f = floats.GenerateFloat();
  EXPECT_LT(f, 1.0f) << "integer " << v << " after " << steps << " draws";
  // Floats just under 2^32 lie 256 apart, so 0xFFFFFF80, which is 2^32 - 128, is halfway and plain
  // rounding would give 1.0f. The expected value is the largest float below 1.
  EXPECT_EQ(f, 0x1.fffffep-1f);
}

TEST(MtRandTest, FloatsStayBelowOne) {
  // Seeds whose sequences reach the top 128 values within about ten thousand draws.
  ExpectTopDrawBelowOne(CMTRand_int32(293u));
  ExpectTopDrawBelowOne(CVRandom(646u));

  // Other values keep the plain rounding of v * 2^-32.
  CMTRand_int32 a(99u), b(99u);
  for (int i = 0; i < 1000; ++i) {
    const unsigned v = a.Generate();
    // The product is exact in double, so the cast to float is the single rounding step and the
    // results can be compared for equality.
    ASSERT_EQ(b.GenerateFloat(), static_cast<float>(v * 0x1p-32));
  }
}

std::mt19937 LoadedWith69069State(unsigned seed) {
  std::ostringstream text;
  // The lowest bit is forced on, then each word is the previous one times 69069 modulo 2^32. Seed
  // 2 starts at 3 and continues with 207207. The words go in as text because the stream operator
  // can load a complete state, while seeding by number would apply the newer formula.
  unsigned x = seed | 1u;
  for (int i = 0; i < 624; ++i) {
    text << x << ' ';
    x *= 69069u;
  }
  text << 624;  // position: regenerate before the next draw
  std::mt19937 reference;
  std::istringstream in(text.str());
  in >> reference;
  EXPECT_FALSE(in.fail());
  return reference;
}

TEST(SysPseudoRandTest, MatchesMt19937OverTheOlderSeeding) {
  for (unsigned seed : {4357u, 1u, 2u, 0xFFFFFFFEu}) {
    CSysPseudoRandGen ours;
    ours.Seed(seed);
    std::mt19937 reference = LoadedWith69069State(seed);
    for (int i = 0; i < 2000; ++i) ASSERT_EQ(ours.Rand(), reference()) << "seed " << seed << " draw " << i;
  }

  CSysPseudoRandGen unseeded;
  EXPECT_EQ(unseeded.Rand(), 3510405877u);
  EXPECT_EQ(unseeded.Rand(), 4290933890u);
  EXPECT_EQ(unseeded.Rand(), 2191955339u);
  // An unseeded generator must behave as if seeded with 4357. The three draws already compared
  // with literals are skipped here so that both sides stand at the fourth.
  std::mt19937 reference = LoadedWith69069State(4357u);
  for (int i = 0; i < 3; ++i) reference();
  for (int i = 0; i < 1500; ++i) ASSERT_EQ(unseeded.Rand(), reference());

  // Setting the lowest bit makes 2 and 3 the same seed, since 2 | 1 is 3. The 700 draws go past
  // the first regeneration at 624.
  CSysPseudoRandGen two, three;
  two.Seed(2);
  three.Seed(3);
  for (int i = 0; i < 700; ++i) ASSERT_EQ(two.Rand(), three.Rand());
}

TEST(SysPseudoRandTest, CopiesContinueOnTheirOwn) {
  CSysPseudoRandGen original;
  original.Seed(12345);
  // Moves the generator into the middle of its block, so a copy has to carry the position as well
  // as the words.
  for (int i = 0; i < 100; ++i) original.Rand();
  CSysPseudoRandGen copy(original);
  CSysPseudoRandGen assigned;
  assigned = original;
  std::vector<unsigned> expected;
  // The original is run ahead first. If a copy shared its state, it would start 1000 draws too
  // late and fail on the comparison.
  for (int i = 0; i < 1000; ++i) expected.push_back(original.Rand());
  for (int i = 0; i < 1000; ++i) {
    ASSERT_EQ(copy.Rand(), expected[i]);
    ASSERT_EQ(assigned.Rand(), expected[i]);
  }
}

TEST(SysPseudoRandTest, FloatRangeKeepsBothEnds) {
  CSysPseudoRandGen g;
  g.Seed(7);
  EXPECT_EQ(g.Rand(1.0f, 1.0f), 1.0f);
  for (int i = 0; i < 10000; ++i) {
    const float f = g.Rand(0.0f, 10.0f);
    ASSERT_GE(f, 0.0f);
    ASSERT_LE(f, 10.0f);
  }
  // The formula itself: r = 2^32 - 1 gives b.
  CSysPseudoRandGen a, b;
  a.Seed(99);
  b.Seed(99);
  // Takes the integer that b will use for its range draw. Dividing by 2^32 - 1 instead of 2^32
  // lets the quotient reach 1, so r = 0 gives 2 and the largest r gives 6.
  const unsigned r = a.Rand();
  EXPECT_EQ(b.Rand(2.0f, 6.0f), static_cast<float>(2.0f + 4.0f * (r / 4294967295.0)));
}

TEST(CvRandomTest, SequenceAndBlockForms) {
  CVRandom zero(0);
  // With seed 0 the rotated half contributes nothing, so the first draw is the constant that is
  // XORed into the second half of the state.
  EXPECT_EQ(zero.Generate(), 0x49616E42u);

  // The recurrence, written out.
  uint32_t a = 1234, b = 1234 ^ 0x49616E42u;
  auto next = [&] {
    const uint32_t r = b + ((a << 16) | (a >> 16));
    a = r;
    b = r + b;
    return r;
  };
  CVRandom g(1234);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(g.Generate(), next());

  CVRandom blocks(77), words(77);
  unsigned char buf[11];
  std::memset(buf, 0xAA, sizeof(buf));
  blocks.Generate(buf, 10);
  for (int i = 0; i < 2; ++i) {
    const uint32_t w = words.Generate();
    uint32_t got;
    std::memcpy(&got, buf + 4 * i, 4);
    EXPECT_EQ(got, w);
  }
  // Ten bytes are two whole words and two left over. Each leftover byte uses up a full draw and
  // keeps its low byte, so the block costs four draws in total.
  EXPECT_EQ(buf[8], static_cast<unsigned char>(words.Generate()));
  EXPECT_EQ(buf[9], static_cast<unsigned char>(words.Generate()));
  EXPECT_EQ(buf[10], 0xAA);  // nothing past len

  CVRandom wide(5), halves(5);
  // The two halves are drawn in separate statements to fix their order: the first draw is the
  // upper half of the 64-bit value.
  const uint64_t hi = halves.Generate();
  const uint64_t lo = halves.Generate();
  EXPECT_EQ(wide.Generate64(), (hi << 32) | lo);
  for (int i = 0; i < 1000; ++i) ASSERT_LT(wide.GenerateFloat(), 1.0f);
}

TEST(ThreadRandomTest, SeedAffectsOnlyTheCallingThread) {
  CryRandomSeed(5489u);
  EXPECT_EQ(CryCompatibleRandom(), 15196u);  // 3499211612 & 0x7FFF
  std::vector<unsigned> other;
  std::thread t([&] {
    CryRandomSeed(5489u);
    for (int i = 0; i < 3; ++i) other.push_back(CryRandom());
  });
  t.join();
  EXPECT_EQ(other, (std::vector<unsigned>{3499211612u, 581869302u, 3890346734u}));
  // This thread went on from where it was.
  EXPECT_EQ(CryRandom(), 581869302u);
  // Two draws are skipped because CryCompatibleRandom and CryRandom each took one on this thread.
  // The float must then come from the third.
  CMTRand_int32 reference(5489u);
  reference.Generate();
  reference.Generate();
  EXPECT_EQ(CryRandomFloat(), reference.GenerateFloat());
}

TEST(ThreadRandomTest, ThreadsStartedTogetherDrawDifferentSequences) {
  constexpr int kThreads = 8;
  std::barrier start(kThreads);
  std::vector<std::vector<unsigned>> drawn(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // The barrier lets the threads take their first draw at nearly the same moment, when a seed
      // made from the time alone could repeat. Each thread appends to its own inner vector, and
      // the outer one already has its full size, so no lock is needed.
      start.arrive_and_wait();
      for (int i = 0; i < 4; ++i) drawn[t].push_back(CryRandom());
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::vector<unsigned>> distinct(drawn.begin(), drawn.end());
  // The set merges equal sequences, so eight entries remain only if no two threads drew the same
  // four numbers.
  EXPECT_EQ(distinct.size(), static_cast<size_t>(kThreads));
}

// A thread's generator goes when the thread ends; a thread-end hook that runs after that (here a
// pthread key made later than the generator's, so its destructor runs later) draws from a fresh one.
TEST(ThreadRandomTest, ThreadEndHooksDrawAfterTheGeneratorWasReleased) {
  CryRandom();  // the generator's own key exists before the one below
  pthread_key_t key;
  ASSERT_EQ(pthread_key_create(&key,
                               [](void* out) {
                                 CryRandomSeed(5489u);
                                 static_cast<std::vector<unsigned>*>(out)->push_back(CryRandom());
                               }),
            0);
  std::vector<unsigned> drawn;
  std::thread t([&] {
    CryRandom();
    // A key's destructor runs only for a non-null value, so this arms the hook. The draw before it
    // gives the thread a generator that can be released at its end.
    pthread_setspecific(key, &drawn);
  });
  t.join();
  pthread_key_delete(key);
  EXPECT_EQ(drawn, std::vector<unsigned>{3499211612u});
}

TEST(ThreadRandomTest, InitSeedsFromTheSystemTime) {
  const uint64_t before = CvGetSystemTimeAsFileTime();
  CvRandomInit();
  const uint64_t after = CvGetSystemTimeAsFileTime();
  const unsigned first = CryRandom();
  bool found = false;
  // The seed is the low 32 bits of a time between the two readings, so every tick in that span is
  // tried until one reproduces the first draw.
  for (uint64_t t = before; t <= after && !found; ++t) {
    CMTRand_int32 candidate(static_cast<unsigned>(t));
    found = candidate.Generate() == first;
  }
  EXPECT_TRUE(found) << "no seed between " << before << " and " << after;
}

}  // namespace
