/*
 * Checks how a folder is reduced to a few representative vectors, when it has to wait for
 * embeddings, and how a file vector is scored against candidate folders. Folders are built in
 * memory and passed to the profile functions together with their entry map; candidate lists go to
 * the matching functions or to an index that must agree with the plain cosine. Several fallbacks
 * give the same value, so the captured log lines tell which path ran. A capture therefore has to
 * exist before the call it observes, and is cleared where an older record could satisfy or spoil a
 * check.
 */
#include "profile_sync/profiles.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

#include "common/log.hpp"
#include "profile_sync/keys.hpp"

namespace profile_sync {
namespace {

using testing::UnorderedElementsAreArray;

// A folder /d whose children c0, c1, ... carry the given embeddings (nullopt: an entry without one).
struct Folder {
    DirEntry dir;
    EntryMap entries;
};

// The default own embedding {9, 9} acts as a marker: no child vector uses it, so seeing it in a
// result proves the fallback to the folder itself. Pass nullopt explicitly for a folder without
// one.
Folder folder_of(const std::vector<std::optional<Vector>>& children,
                 std::optional<Vector> own = Vector{9.0F, 9.0F}) {
    Folder f;
    f.dir.path = "/d";
    f.dir.name = "d";
    f.dir.type = EntryType::Directory;
    f.dir.embedding = std::move(own);
    std::vector<Child> list;
    for (std::size_t i = 0; i < children.size(); ++i) {
        std::filesystem::path path = "/d/c" + std::to_string(i);
        list.emplace_back(path, EntryType::File);
        DirEntry child;
        child.path = path;
        child.embedding = children[i];
        // Each child is stored twice, in the list and in the map under path_key of the same path.
        // A nullopt child still gets an entry, which keeps "no embedding" distinct from "not in
        // the map".
        f.entries[path_key(path)] = std::move(child);
    }
    f.dir.children = std::move(list);
    return f;
}

// Different hot positions give orthogonal vectors, and 0 and 1 are exact floats, so results can be
// compared with plain equality. The index is unchecked: hot must be below length.
Vector unit(std::size_t length, std::size_t hot) {
    Vector v(length, 0.0F);
    v[hot] = 1.0F;
    return v;
}

TEST(Profiles, FallsBackInOrderAndTakesTheLengthFromTheData) {
    common::log::Capture capture("trace");

    DirEntry file;
    file.path = "/d/a.pdf";
    EXPECT_EQ(compute_dir_profile(file, {}), std::nullopt);
    EXPECT_TRUE(capture.contains(common::log::Level::debug, "profile_sync::entry",
                                 "Skipping embedding computation for file"));

    // An empty child list and, after the reset below, no list at all must both end at the folder's
    // own embedding.
    Folder empty = folder_of({});
    EXPECT_EQ(compute_dir_profile(empty.dir, empty.entries), (std::vector<Vector>{{9.0F, 9.0F}}));
    empty.dir.children.reset();
    EXPECT_EQ(compute_dir_profile(empty.dir, empty.entries), (std::vector<Vector>{{9.0F, 9.0F}}));
    // A separator has no entry and contributes no vector. With the own embedding gone too, no
    // fallback is left and the result is nullopt.
    empty.dir.children = std::vector<Child>{{"", EntryType::Separator}};
    empty.dir.embedding.reset();
    EXPECT_EQ(compute_dir_profile(empty.dir, empty.entries), std::nullopt);

    const std::vector<Vector> three = {unit(4, 0), unit(4, 1), unit(4, 2)};
    Folder distinct = folder_of({three[0], three[1], three[2]});
    auto profile = compute_dir_profile(distinct.dir, distinct.entries);
    ASSERT_TRUE(profile.has_value());
    EXPECT_THAT(*profile, UnorderedElementsAreArray(three));

    // Duplicates collapse before the result is formed: three children with two distinct vectors
    // give two vectors, not three.
    Folder two = folder_of({three[0], three[1], three[0]});
    profile = compute_dir_profile(two.dir, two.entries);
    ASSERT_TRUE(profile.has_value());
    EXPECT_THAT(*profile, UnorderedElementsAreArray(std::vector<Vector>{three[0], three[1]}));

    capture.clear();
    Folder copies = folder_of({three[2], three[2]});
    EXPECT_EQ(compute_dir_profile(copies.dir, copies.entries), (std::vector<Vector>{three[2]}));
    EXPECT_TRUE(
        capture.contains(common::log::Level::info, "profile_sync::entry",
                         "Not enough unique embeddings for kmeans clustering, fallback to kdtree for /d"));

    Folder single = folder_of({three[1]});
    EXPECT_EQ(compute_dir_profile(single.dir, single.entries), (std::vector<Vector>{three[1]}));

    capture.clear();
    Folder missing = folder_of({three[0], three[1]});
    // The children stay listed but can no longer be looked up. The warning expected for c1, the
    // second child, shows that the first miss does not end the loop.
    missing.entries.clear();
    EXPECT_EQ(compute_dir_profile(missing.dir, missing.entries), (std::vector<Vector>{{9.0F, 9.0F}}));
    EXPECT_TRUE(
        capture.contains(common::log::Level::warn, "profile_sync::entry", "Entry not found in cache: /d/c1"));

    // A zero vector still counts as an embedding, so the result is one zero vector of length 4 and
    // not the {9, 9} fallback. The child without an embedding is passed over.
    Folder zeros = folder_of({Vector(4, 0.0F), Vector(4, 0.0F), std::nullopt});
    EXPECT_EQ(compute_dir_profile(zeros.dir, zeros.entries), (std::vector<Vector>{Vector(4, 0.0F)}));

    // Five distinct vectors exceed the three that a profile holds here, so they must be condensed.
    // Only the count and the length are checked, not which centres come out.
    std::vector<std::optional<Vector>> small;
    for (std::size_t i = 0; i < 5; ++i) {
        small.push_back(unit(64, i));
    }
    Folder tiny_model = folder_of(small);
    profile = compute_dir_profile(tiny_model.dir, tiny_model.entries);
    ASSERT_TRUE(profile.has_value());
    ASSERT_EQ(profile->size(), 3U);
    for (const auto& v : *profile) {
        EXPECT_EQ(v.size(), 64U);
    }

    capture.clear();
    // The lengths are 3, 4 and 4, and the child of length 3 is dropped. Neither the first child's
    // length nor the folder's own length of 2 decides.
    Folder mixed = folder_of({unit(3, 0), unit(4, 0), unit(4, 3)});
    profile = compute_dir_profile(mixed.dir, mixed.entries);
    ASSERT_TRUE(profile.has_value());
    EXPECT_THAT(*profile, UnorderedElementsAreArray(std::vector<Vector>{unit(4, 0), unit(4, 3)}));
    EXPECT_TRUE(capture.contains(common::log::Level::warn, "profile_sync::entry",
                                 "Skipping child embedding of length 3 for /d"));
}

TEST(Profiles, TenDistinctEmbeddingsGiveThreeCentresNearTheirGroups) {
    std::mt19937 random(3);
    std::normal_distribution<float> noise(0.0F, 0.01F);
    std::vector<std::optional<Vector>> children;
    for (std::size_t i = 0; i < 10; ++i) {
        // Ten children over three axes form groups of 4, 3 and 3. Noise of about 0.01 keeps the
        // vectors distinct, yet is tiny beside the distance of about 1.41 between groups, so the
        // grouping is unambiguous.
        Vector v = unit(16, i % 3);
        for (float& x : v) {
            x += noise(random);
        }
        children.push_back(v);
    }
    Folder f = folder_of(children);
    auto profile = compute_dir_profile(f.dir, f.entries);
    ASSERT_TRUE(profile.has_value());
    ASSERT_EQ(profile->size(), 3U);
    std::vector<std::size_t> hot;
    for (const auto& centre : *profile) {
        // The position of the largest component names the group a centre belongs to. Finding 0, 1
        // and 2 once each proves that no two centres share a group.
        hot.push_back(
            static_cast<std::size_t>(std::max_element(centre.begin(), centre.end()) - centre.begin()));
    }
    EXPECT_THAT(hot, testing::UnorderedElementsAre(0U, 1U, 2U));
}

TEST(Profiles, AFolderWaitsWhileTheEmbeddingsItNeedsFailed) {
    // Rows are initialised by position, so the member order matters. An own embedding helps only a
    // folder without children: in the second row it is present, but the folder still waits because
    // both children failed. Of the two recorded failures there, the one numbered 2 supplies the
    // reason.
    const struct {
        const char* name;
        std::vector<std::optional<Vector>> children;
        std::optional<Vector> own;
        std::map<std::string, EmbeddingFailure> failures;
        std::optional<std::string> reason;  // nothing: the folder can be profiled
    } cases[] = {
        {"one child embedded is enough", {std::nullopt, Vector{1.0F}}, std::nullopt, {}, std::nullopt},
        {"all children failed, even with its own embedding",
         {std::nullopt, std::nullopt},
         Vector{9.0F},
         {{"/d/c0", {"first", 1}}, {"/d/c1", {"latest", 2}}},
         "latest"},
        {"a child failure without record",
         {std::nullopt},
         Vector{9.0F},
         {},
         "no embedding could be computed"},
        {"no children and its own embedding", {}, Vector{9.0F}, {}, std::nullopt},
        {"no children and its own failed", {}, std::nullopt, {{"/d", {"down", 3}}}, "down"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Folder f = folder_of(c.children, c.own);
        const auto reason = unprepared_reason(f.dir, f.entries, c.failures);
        // Only the text is compared; two empty optionals mean the folder is ready.
        EXPECT_EQ(reason ? std::optional(reason->reason) : std::nullopt, c.reason);
    }
}

TEST(Similarity, CosineTable) {
    common::log::Capture capture("trace");
    const Vector a = {1.0F, 2.0F, 3.0F};
    // Rounding in the square roots and the division may miss 1 slightly, so the nearest float
    // below 1 is accepted as well. The next check mirrors this at -1.
    EXPECT_GE(cosine_similarity(a, a), std::nextafter(1.0F, 0.0F));
    EXPECT_LE(cosine_similarity(a, Vector{-1.0F, -2.0F, -3.0F}), std::nextafter(-1.0F, 0.0F));
    EXPECT_EQ(cosine_similarity(Vector{1.0F, 0.0F}, Vector{0.0F, 1.0F}), 0.0F);
    EXPECT_EQ(cosine_similarity(Vector{2.0F}, Vector{-3.0F}), -1.0F);
    // Unequal lengths give 0 rather than an exception. Orthogonal vectors also score 0, so only
    // the error record tells the two apart.
    EXPECT_EQ(cosine_similarity(Vector(1024, 1.0F), Vector(768, 1.0F)), 0.0F);
    EXPECT_TRUE(capture.contains(common::log::Level::error, "profile_sync::sync",
                                 "Invalid vector dimensions: vec1=1024, vec2=768"));
    // Equal lengths are not enough: two empty vectors are rejected as invalid too.
    EXPECT_EQ(cosine_similarity(Vector{}, Vector{}), 0.0F);
    EXPECT_TRUE(capture.contains(common::log::Level::error, "profile_sync::sync",
                                 "Invalid vector dimensions: vec1=0, vec2=0"));
    EXPECT_EQ(cosine_similarity(Vector{0.0F, 0.0F}, Vector{1.0F, 1.0F}), 0.0F);
    EXPECT_TRUE(
        capture.contains(common::log::Level::warn, "profile_sync::sync", "Zero magnitude vector detected"));
    capture.clear();
    // NaN passes through to the result without a log record, which is why the earlier records are
    // cleared first. NaN never equals itself, so isnan is needed here.
    EXPECT_TRUE(std::isnan(cosine_similarity(Vector{NAN, 1.0F}, Vector{1.0F, 1.0F})));
    EXPECT_TRUE(capture.records().empty());
}

TEST(Match, FirstStrictlyBestFolderWins) {
    // Builds a unit vector whose cosine with the file vector {1, 0} is the argument, for example
    // 0.8 gives {0.8, 0.6}. The argument must lie within -1 and 1, or the square root is NaN.
    auto at_angle = [](float cosine) { return Vector{cosine, std::sqrt(1.0F - cosine * cosine)}; };
    const Vector file = {1.0F, 0.0F};
    struct Case {
        const char* what;
        std::vector<DirectoryCandidate> candidates;
        std::string name;
    };
    // A winner must score strictly above 0 and strictly above the earlier best, so -0.3 or a zero
    // vector yields no name. The checks after the loop use rows 0 and 1 by index; keep those in
    // place when adding rows.
    const std::vector<Case> cases = {
        {"tie goes to the first", {{"A", {at_angle(0.8F)}}, {"B", {at_angle(0.8F)}}}, "A"},
        {"best vector counts", {{"A", {at_angle(0.3F), at_angle(0.9F)}}, {"B", {at_angle(0.85F)}}}, "A"},
        {"all negative", {{"A", {at_angle(-0.3F)}}, {"B", {{-1.0F, 0.0F}}}}, ""},
        {"no candidates", {}, ""},
        {"other length", {{"A", {Vector(1024, 1.0F)}}}, ""},
        {"zero fallback", {{"A", {Vector(2, 0.0F)}}}, ""},
    };
    for (const Case& c : cases) {
        const Match m = best_directory_match(file, c.candidates);
        EXPECT_EQ(m.name, c.name) << c.what;
        if (c.name.empty()) {
            EXPECT_EQ(m.score, 0.0F) << c.what;
        }
    }
    EXPECT_FLOAT_EQ(best_directory_match(file, cases[1].candidates).score, 0.9F);

    // Created after the table loop so that the count of two covers just this call, with two
    // candidates of one vector each.
    common::log::Capture capture("debug");
    (void)best_directory_match(file, cases[0].candidates);  // only the log lines matter here
    EXPECT_EQ(capture.records().size(), 2U);
    EXPECT_TRUE(capture.contains(common::log::Level::debug, "profile_sync::sync",
                                 "Comparing to B with similarity 0.8"));
}

TEST(Match, CandidatesComeFromProfilesThenEntries) {
    ProfileMap profiles{{"/t/a", DirProfile{"/t/a", {{1.0F}, {2.0F}}}}};
    EntryMap entries;
    // This folder has both a profile and an entry; the 5 must not appear in the result, because
    // the profile takes precedence.
    entries["/t/a"].embedding = Vector{5.0F};
    entries["/t/b"].embedding = Vector{3.0F};
    // The lookup itself inserts an entry without an embedding. That differs from /t/d, which is in
    // neither map and is left out, so four names give three candidates.
    entries["/t/c"];
    auto candidates = directory_candidates({"/t/a", "/t/b", "/t/c", "/t/d"}, profiles, entries);
    ASSERT_EQ(candidates.size(), 3U);
    EXPECT_EQ(candidates[0].name, "/t/a");
    EXPECT_EQ(candidates[0].vectors, (std::vector<Vector>{{1.0F}, {2.0F}}));
    EXPECT_EQ(candidates[1].vectors, (std::vector<Vector>{{3.0F}}));
    // A known folder without any vector gets 1024 zeros as a placeholder. Its cosine is 0, so it
    // cannot win a match.
    EXPECT_EQ(candidates[2].vectors, (std::vector<Vector>{Vector(1024, 0.0F)}));
}

TEST(Match, ScoresEqualThePlainLoopBitForBit) {
    std::mt19937 random(5);
    std::uniform_real_distribution<float> value(-1.0F, 1.0F);
    auto random_vector = [&](std::size_t length) {
        Vector v(length);
        for (float& x : v) {
            x = value(random);
        }
        return v;
    };
    std::vector<DirectoryCandidate> candidates;
    // Enough values for the parallel path, with other lengths, zero, NaN and huge vectors among them.
    for (std::size_t c = 0; c < 400; ++c) {
        DirectoryCandidate candidate{"dir" + std::to_string(c), {}};
        for (std::size_t v = 0; v < 3; ++v) {
            // 400 candidates with 3 vectors of 1024 floats make about 1.2 million values.
            candidate.vectors.push_back(random_vector(1024));
        }
        candidates.push_back(std::move(candidate));
    }
    // The three appended vectors give candidates 7, 8 and 9 a fourth score each, which shifts the
    // positions of all later scores.
    candidates[7].vectors.push_back(Vector(1024, 0.0F));
    candidates[8].vectors.push_back(random_vector(768));
    candidates[9].vectors.push_back(Vector{});
    candidates[10].vectors[0][5] = NAN;
    // The square of 3e38 does not fit in a float, so the score depends on how the sums are
    // carried; the index must arrive at the same bits.
    candidates[11].vectors[1] = Vector(1024, 3e38F);
    const MatchIndex index(candidates);
    for (int round = 0; round < 5; ++round) {
        const Vector file = random_vector(1024);
        const std::vector<float> scores = index.scores(file);
        // Scores form one flat list, by candidate and then by vector, so a running position is
        // needed instead of c * 3 + v. Candidate 8, for example, starts at 7 * 3 + 4 = 25.
        std::size_t s = 0;
        for (const auto& candidate : candidates) {
            for (const auto& v : candidate.vectors) {
                const float plain = cosine_similarity(file, v);
                // Comparing bits lets equal NaN results pass, which == would reject, and tells
                // -0.0 from 0.0, which == would not.
                ASSERT_EQ(std::bit_cast<std::uint32_t>(scores[s]), std::bit_cast<std::uint32_t>(plain))
                    << candidate.name << " " << scores[s] << " " << plain;
                ++s;
            }
        }
    }
}

}  // namespace
}  // namespace profile_sync
