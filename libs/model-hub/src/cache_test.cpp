/*
 * Tests the embedding cache on its own, then the whole path from text to vector against a fake
 * endpoint. Time comes from a wall clock that each test moves by hand, so expiry and eviction need
 * no waiting. The helpers run each coroutine to its end before returning, which makes the steps of
 * a test strictly sequential. Counting the requests that reached the fake shows whether an answer
 * came from the cache, and the gate tests replace the process-wide gate for the length of one
 * case.
 */
#include "model_hub/cache.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "common/async/runtime.hpp"
#include "common/log.hpp"
#include "test_support/openai_fake.hpp"
#include "utils/tokens.hpp"

namespace model_hub {
namespace {

using namespace std::chrono_literals;
using test_support::OpenAiFake;
using test_support::Reply;
using Time = std::chrono::system_clock::time_point;

// A wall clock the test sets.
struct TestWall {
    // Shared with the functions that clock() hands out, so a cache built earlier sees every later
    // set() and advance(). The start is far enough from zero for a step back of five hours.
    std::shared_ptr<Time> now = std::make_shared<Time>(Time{} + 1'000'000s);
    EmbeddingCache::WallClock clock() const {
        return [now = now] { return *now; };
    }
    void set(Time t) { *now = t; }
    void advance(std::chrono::system_clock::duration d) { *now += d; }
};

CacheKey key(std::string text) {
    return {"http://endpoint/v1", "model", std::move(text)};
}

std::optional<std::vector<float>> get(EmbeddingCache& cache, CacheKey k) {
    return common::block_on(cache.get(std::move(k)));
}

void insert(EmbeddingCache& cache, CacheKey k, std::vector<float> v) {
    common::block_on(cache.insert(std::move(k), std::move(v)));
}

std::size_t size(EmbeddingCache& cache) {
    return common::block_on(cache.size());
}

// Covers both sides of the limit: 3599.9 s still hits because fractions of a second are cut off,
// while exactly 3600 s misses. Each case has its own clock and cache, so no age carries over.
TEST(EmbeddingCache, FreshForLessThanAnHour) {
    struct Case {
        std::chrono::system_clock::duration age;
        bool hit;
    };
    const Case cases[] = {
        {0s, true},
        {3599900ms, true},
        {3600s, false},
        {3600001ms, false},
        {10h, false},
        // The clock was set back before the insertion.
        {-5h, true},
    };
    for (const auto& c : cases) {
        TestWall wall;
        EmbeddingCache cache(wall.clock());
        insert(cache, key("a"), {1, 2});
        wall.advance(c.age);
        EXPECT_EQ(get(cache, key("a")).has_value(), c.hit) << c.age.count();
        // A stale entry stays until it is replaced or evicted.
        EXPECT_EQ(size(cache), 1U);
    }
}

// A time before the insertion counts as fresh, but the original stamp is kept: once the clock is
// again 3600 s past it, the entry is stale.
TEST(EmbeddingCache, SetBackClockThenPastTheHour) {
    TestWall wall;
    EmbeddingCache cache(wall.clock());
    const Time inserted = *wall.now;
    insert(cache, key("a"), {1});
    wall.set(inserted - 2h);
    EXPECT_TRUE(get(cache, key("a")));
    wall.set(inserted + 3600s);
    EXPECT_FALSE(get(cache, key("a")));
    // Inserting again restamps the entry.
    insert(cache, key("a"), {2});
    EXPECT_EQ(get(cache, key("a")), (std::vector<float>{2}));
}

TEST(EmbeddingCache, KeysCompareByExactBytesOfEndpointModelAndText) {
    TestWall wall;
    EmbeddingCache cache(wall.clock());
    insert(cache, key("Text"), {1});
    // An empty text with an empty vector is a valid entry; the lookup below must give an empty
    // vector, not a miss.
    insert(cache, key(""), {});
    EXPECT_EQ(get(cache, key("Text")), (std::vector<float>{1}));
    EXPECT_EQ(get(cache, key("")), std::vector<float>{});
    // Each key differs from the stored ones in one respect: case, a trailing space, model or
    // endpoint. The last one has the same characters as "model" and "Text" joined, and must miss
    // because the fields are compared separately.
    const CacheKey misses[] = {
        key("text"),
        key("Text "),
        {"http://endpoint/v1", "other-model", "Text"},
        {"http://other/v1", "model", "Text"},
        {"http://endpoint/v1", "modelText", ""},
    };
    for (const auto& k : misses) {
        EXPECT_FALSE(get(cache, k)) << k.api_base << " " << k.model << " " << k.text;
    }
}

// Fills the cache with 1000 entries, "k0" oldest, each one second younger than the one before.
void fill(EmbeddingCache& cache, TestWall& wall) {
    // When the loop ends, "k0" is 1000 s old and so still below the hour: an entry that is missing
    // afterwards was evicted, not expired.
    for (int i = 0; i < 1000; ++i) {
        insert(cache, key("k" + std::to_string(i)), {static_cast<float>(i)});
        wall.advance(1s);
    }
}

// Each case starts from 1000 entries. "new" drops "k0" and adds one, giving 1000; "k5" drops "k0"
// and overwrites itself, giving 999; "k0" drops itself and comes back, giving 1000.
TEST(EmbeddingCache, FullInsertEvictsTheOldest) {
    struct Case {
        std::string inserted;
        std::size_t size_after;
        bool k0_present;
    };
    const Case cases[] = {
        {"new", 1000, false},
        {"k5", 999, false},  // an existing key still costs the oldest entry
        {"k0", 1000, true},  // the oldest is the key itself: removed, then put back
    };
    for (const auto& c : cases) {
        TestWall wall;
        EmbeddingCache cache(wall.clock());
        fill(cache, wall);
        ASSERT_EQ(size(cache), 1000U);
        insert(cache, key(c.inserted), {-1});
        EXPECT_EQ(size(cache), c.size_after) << c.inserted;
        EXPECT_EQ(get(cache, key("k0")).has_value(), c.k0_present) << c.inserted;
        EXPECT_TRUE(get(cache, key("k1")));
        // No entry from fill() is negative, so this value proves that the vector was replaced and
        // not just left there.
        EXPECT_EQ(get(cache, key(c.inserted)), (std::vector<float>{-1}));
    }
}

// A fake endpoint with a cache of its own, so the request counts of one test do not depend on
// another.
struct TextEmbedding {
    OpenAiFake fake;
    TestWall wall;
    EmbeddingCache cache{wall.clock()};

    // Asks as an online request, so the local gate plays no part here. The model is a parameter
    // because it belongs to the cache key.
    tl::expected<std::vector<float>, TextEmbeddingError> run(std::string text, std::string model = "bge") {
        return common::block_on(
            compute_text_embedding(cache, {fake.url(), "k", std::move(model)}, std::move(text), false));
    }
};

TEST(ComputeTextEmbedding, AnswersRepeatsFromTheCache) {
    TextEmbedding t;
    common::log::Capture capture("trace");
    auto first = t.run("a text");
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(*first, OpenAiFake::vector_for("a text"));
    EXPECT_EQ(t.run("a text"), first);
    // Two equal answers but one request: the second came from the cache.
    EXPECT_EQ(t.fake.raw_requests().size(), 1U);
    EXPECT_TRUE(capture.contains(common::log::Level::debug, "model_hub::cache", "Using cached embedding"));
    EXPECT_TRUE(capture.contains(common::log::Level::debug, "model_hub::cache",
                                 "Computing embedding for input use local_model false"));
    // Another model's vectors are not comparable: a model switch asks the endpoint again.
    ASSERT_TRUE(t.run("a text", "other-model"));
    EXPECT_EQ(t.fake.raw_requests().size(), 2U);
}

TEST(ComputeTextEmbedding, LongTextsAreCutToTheirFirst1024Tokens) {
    TextEmbedding t;
    std::string head;
    // Grown past 1100 tokens so that the cut at 1024 falls inside the shared head and the
    // different tails are never reached.
    while (utils::count_tokens(head, utils::TokenizerKind::BgeM3) <= 1100) {
        head += "sorting documents by their content ";
    }
    ASSERT_TRUE(t.run(head + "first tail"));
    ASSERT_TRUE(t.run(head + "second, different tail"));
    auto requests = t.fake.raw_requests();
    // Both texts are the same after the cut, so the second is a hit although the full texts
    // differ.
    ASSERT_EQ(requests.size(), 1U);
    auto sent = common::json::Json::parse(requests[0].body)["input"].get<std::string>();
    EXPECT_EQ(sent, utils::truncate_to_tokens(head, 1024, utils::TokenizerKind::BgeM3));
    EXPECT_LE(utils::count_tokens(sent, utils::TokenizerKind::BgeM3), 1024U);
    // The cut gives the beginning of the original text byte for byte, not a text rebuilt from
    // tokens.
    EXPECT_TRUE(head.starts_with(sent));
}

TEST(ComputeTextEmbedding, FailuresAreNotCached) {
    TextEmbedding t;
    // The replies are given in this order, one to each run: a 500 is not retried within a call, so
    // the second reply is left for the second run.
    t.fake.answer_embeddings({OpenAiFake::error_reply(500, "boom", "server_error"),
                              Reply(200, OpenAiFake::embeddings_body({{3, 4}}))});
    common::log::Capture capture("trace");
    auto failed = t.run("x");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().to_string(), "server_error: boom");
    EXPECT_TRUE(capture.contains(common::log::Level::error, "model_hub::cache",
                                 "Embedding computation failed: server_error: boom"));
    EXPECT_EQ(t.run("x"), (std::vector<float>{3, 4}));
    EXPECT_EQ(t.fake.raw_requests().size(), 2U);
}

// The local gate of the program that runs the servers, in place for one test.
struct GateInPlace {
    // Wraps a plain function as the coroutine the gate has to be. The coroutine reads the function
    // from the closure, not from its own frame, so the closure has to outlive the call.
    explicit GateInPlace(
        std::function<tl::expected<LocalGrant, std::string>(LocalService, std::string)> answer) {
        set_local_gate([answer = std::move(answer)](LocalService service, std::string base)
                           -> boost::asio::awaitable<tl::expected<LocalGrant, std::string>> {
            co_return answer(service, std::move(base));
        });
    }
    // The gate is process-wide; left in place it would answer the local requests of later tests,
    // through references to objects that are gone.
    ~GateInPlace() { set_local_gate({}); }
};

// A refusal must stop the request before it is sent, while a wrong length shows only in the answer
// and so costs one request. In both cases nothing may enter the cache.
TEST(ComputeTextEmbedding, ALocalRequestGoesOnlyWhereTheGateLetsItAndOfTheGatesLength) {
    std::vector<std::string> asked;
    struct Case {
        std::string name;
        tl::expected<LocalGrant, std::string> gate;
        bool use_local;
        std::size_t requests;
        std::string error;  // empty: the vector comes back and is cached
    };
    const Case cases[] = {
        {"refused", tl::unexpected(std::string("the sorting model server is not running")), true, 0,
         "the sorting model server is not running"},
        // The fake answers 8 values; a model of 4 values did not give them.
        {"another length", LocalGrant{4}, true, 1,
         "the embedding has 8 values, the sorting model gives 4; it is not used"},
        {"its length", LocalGrant{8}, true, 1, ""},
        {"length unknown", LocalGrant{}, true, 1, ""},
        // An online request does not ask the gate at all.
        {"online", tl::unexpected(std::string("never asked")), false, 1, ""},
    };
    for (const auto& c : cases) {
        TextEmbedding fresh;
        // Declared after the fixture it refers to, so it is removed before the fixture is
        // destroyed.
        GateInPlace gate([&](LocalService service, std::string base) {
            EXPECT_EQ(service, LocalService::Embedding);
            EXPECT_EQ(base, fresh.fake.url() + "/v1") << "the gate is told where the request would go";
            asked.push_back(base);
            return c.gate;
        });
        auto got = common::block_on(compute_text_embedding(
            fresh.cache, {fresh.fake.url() + "/v1", "k", "bge"}, "a text", c.use_local));
        EXPECT_EQ(fresh.fake.raw_requests().size(), c.requests) << c.name;
        if (c.error.empty()) {
            EXPECT_TRUE(got) << c.name << ": " << got.error();
            EXPECT_EQ(size(fresh.cache), 1U) << c.name;
        } else {
            ASSERT_FALSE(got) << c.name;
            EXPECT_EQ(got.error().text, c.error) << c.name;
            EXPECT_EQ(size(fresh.cache), 0U) << c.name << ": a refused vector is never cached";
        }
    }
    // One question for each of the four local cases and none for the online one.
    EXPECT_EQ(asked.size(), 4U);
}

}  // namespace
}  // namespace model_hub
