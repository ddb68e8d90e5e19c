// Unigram language model: the segmentation of a word with the best total score (Viterbi over the pieces
// that start at each character), characters no piece covers becoming the unknown token, and consecutive
// unknown tokens fused into one.
#include <algorithm>
#include <exception>
#include <limits>
#include <numeric>
#include <system_error>
#include <thread>

#include "components.hpp"
#include "flat_tables.hpp"
#include "model_tables.hpp"
#include "tokenizer_image.hpp"
#include "unicode.hpp"
#include "word_cache.hpp"

namespace utils::detail {

namespace {

// A byte trie of all pieces, laid out breadth first: the children of a node are consecutive nodes sorted
// by their byte.
class PieceTrie {
  public:
    // Nodes refer to each other by index rather than by pointer, so the array can be written to an
    // image and read back as it is. The children of node n are first_child up to first_child +
    // child_count, and a leaf has a child_count of 0.
    struct Node {
        std::uint32_t first_child = 0;
        std::uint32_t child_count = 0;
        // The id of the piece that ends at this node, or -1 when the node is only on the way to
        // longer pieces.
        std::int32_t value = -1;
    };

    PieceTrie() = default;
    PieceTrie(Array<Node> nodes, Array<unsigned char> labels, Array<std::int32_t> root_children)
        : nodes_(std::move(nodes)), labels_(std::move(labels)), root_children_(std::move(root_children)) {}

    // A piece's value is its position; of equal pieces the last one's, as in the map of ids.
    static PieceTrie build(const std::vector<std::string>& pieces) {
        // Positions are sorted instead of the strings. They start in ascending order and the sort
        // is stable, so equal pieces stay in order of position.
        std::vector<std::uint32_t> order(pieces.size());
        std::iota(order.begin(), order.end(), 0U);
        sort_stably(order, pieces);
        std::size_t kept = 0;
        for (std::size_t i = 0; i < order.size(); ++i) {
            // Keeps the last position of each run of equal pieces. With pieces b, a, ab, a the
            // sorted order is 1, 3, 2, 0; position 1 is dropped because 3 holds the same text,
            // leaving 3, 2, 0.
            if (i + 1 == order.size() || pieces[order[i]] != pieces[order[i + 1]])
                order[kept++] = order[i];
        }
        order.resize(kept);
        // The pieces in that order, one after another: the walk below reads them level by level.
        std::size_t total = 0;
        for (const std::uint32_t i : order)
            total += pieces[i].size();
        std::string bytes;
        bytes.reserve(total);
        std::vector<std::size_t> starts;
        starts.reserve(order.size());
        for (const std::uint32_t i : order) {
            starts.push_back(bytes.size());
            bytes += pieces[i];
        }
        // The views point into `bytes`, so they are made only after the last append, when the
        // buffer no longer moves.
        std::vector<std::string_view> sorted;
        sorted.reserve(order.size());
        for (std::size_t k = 0; k < order.size(); ++k)
            sorted.emplace_back(bytes.data() + starts[k], pieces[order[k]].size());

        // A node whose children are still to be made: the pieces sorted[lo, hi) all share their
        // first `depth` bytes, which are the path from the root to `node`.
        struct Pending {
            std::size_t lo, hi, depth, node;
        };
        std::vector<Node> nodes{Node{}};
        // labels[i] is the byte that leads to nodes[i]. The root has no such byte, and its 0 only
        // keeps the two arrays in step.
        std::vector<unsigned char> labels{0};
        std::vector<Pending> level{{0, order.size(), 0, 0}};
        while (!level.empty()) {
            std::vector<Pending> next;
            for (const auto& p : level) {
                std::size_t lo = p.lo;
                // A piece that ends at this depth sorts before all longer ones with the same
                // prefix, and duplicates are gone, so only the first of the range can end here.
                if (lo < p.hi && sorted[lo].size() == p.depth) {
                    nodes[p.node].value = static_cast<std::int32_t>(order[lo]);
                    ++lo;
                }
                // A whole level is finished before the next begins, and each node appends its
                // children in one go, so they are consecutive. For a, ab, b the root gets nodes 1
                // (a) and 2 (b), and node 1 then gets node 3 (ab).
                nodes[p.node].first_child = static_cast<std::uint32_t>(nodes.size());
                while (lo < p.hi) {
                    const auto byte = static_cast<unsigned char>(sorted[lo][p.depth]);
                    std::size_t hi = lo;
                    // Pieces with the same next byte are adjacent in the sorted order, so one scan
                    // finds the range of each child. std::string compares bytes as unsigned, which
                    // leaves the labels of siblings ascending for the binary search in
                    // common_prefixes.
                    while (hi < p.hi && static_cast<unsigned char>(sorted[hi][p.depth]) == byte)
                        ++hi;
                    // nodes.size() is read before the push below, so it is the index of the child
                    // about to be added. Nodes are reached by index throughout, because that push
                    // may move the array.
                    next.push_back({lo, hi, p.depth + 1, nodes.size()});
                    nodes.push_back({});
                    labels.push_back(byte);
                    lo = hi;
                }
                nodes[p.node].child_count =
                    static_cast<std::uint32_t>(nodes.size() - nodes[p.node].first_child);
            }
            level = std::move(next);
        }
        // A direct table from first byte to child of the root, -1 for none: the root can have up
        // to 256 children, and every lookup begins there.
        std::vector<std::int32_t> root_children(256, -1);
        const auto& root = nodes[0];
        for (std::uint32_t i = 0; i < root.child_count; ++i) {
            root_children[labels[root.first_child + i]] = static_cast<std::int32_t>(root.first_child + i);
        }
        return PieceTrie(Array<Node>(std::move(nodes)), Array<unsigned char>(std::move(labels)),
                         Array<std::int32_t>(std::move(root_children)));
    }

    // The order of the sections is the format: read_image takes them back in the same order.
    void write_image(ImageWriter& image) const {
        image.add(nodes_.span());
        image.add(labels_.span());
        image.add(root_children_.span());
    }

    static PieceTrie read_image(ImageReader& image, const std::string& path) {
        auto nodes = image.next<Node>();
        auto labels = image.next<unsigned char>();
        PieceTrie trie(Array<Node>(nodes), Array<unsigned char>(labels),
                       Array<std::int32_t>(image.next<std::int32_t>()));
        // common_prefixes indexes root_children_ with any byte value and uses a node's index for
        // its label, so both sizes must hold before the trie is used.
        if (trie.root_children_.size() != 256 || trie.nodes_.empty() ||
            trie.labels_.size() != trie.nodes_.size())
            invalid(path + ": a tokenizer image of another shape");
        return trie;
    }

    // Calls `f(length, id)` for every piece that is a prefix of `text`, shortest first.
    template <typename F>
    void common_prefixes(std::string_view text, F&& f) const {
        if (text.empty())
            return;
        // The walk starts below the root with one byte already matched, so an empty piece is never
        // reported.
        std::int32_t node = root_children_[static_cast<unsigned char>(text[0])];
        std::size_t depth = 1;
        while (node >= 0) {
            const Node& n = nodes_[static_cast<std::size_t>(node)];
            if (n.value >= 0)
                f(depth, static_cast<std::uint32_t>(n.value));
            if (depth == text.size() || n.child_count == 0)
                return;
            const auto byte = static_cast<unsigned char>(text[depth]);
            const auto* begin = labels_.data() + n.first_child;
            const auto* end = begin + n.child_count;
            // The labels of siblings are sorted, so a binary search finds the child. The distance
            // from `begin` is also the child's distance from first_child.
            const auto* it = std::lower_bound(begin, end, byte);
            if (it == end || *it != byte)
                return;
            node = static_cast<std::int32_t>(n.first_child + static_cast<std::uint32_t>(it - begin));
            ++depth;
        }
    }

  private:
    // Stable by piece: the halves are sorted side by side, then merged, which keeps the order of equals.
    static void sort_stably(std::vector<std::uint32_t>& order, const std::vector<std::string>& pieces) {
        const auto by_piece = [&](std::uint32_t a, std::uint32_t b) { return pieces[a] < pieces[b]; };
        // The two threads work on disjoint halves of `order` and only read `pieces`, so they need
        // no lock.
        const auto middle = order.begin() + static_cast<std::ptrdiff_t>(order.size() / 2);
        std::exception_ptr failure;
        std::thread helper;
        try {
            helper = std::thread([&] {
                // An exception leaving a thread's function would end the program, so it is carried
                // over in `failure` and thrown again after the join.
                try {
                    std::stable_sort(order.begin(), middle, by_piece);
                } catch (...) {
                    failure = std::current_exception();
                }
            });
        } catch (const std::system_error&) {
            // When no thread can be started, the first half is sorted here and `helper` stays
            // unjoinable.
            std::stable_sort(order.begin(), middle, by_piece);
        }
        try {
            std::stable_sort(middle, order.end(), by_piece);
        } catch (...) {
            // Destroying a joinable thread ends the program, and the helper still uses `order` and
            // this frame's variables, so it is joined before the exception goes on.
            if (helper.joinable())
                helper.join();
            throw;
        }
        if (helper.joinable())
            helper.join();
        if (failure)
            std::rethrow_exception(failure);
        std::inplace_merge(order.begin(), middle, order.end(), by_piece);
    }

    Array<Node> nodes_;
    Array<unsigned char> labels_;
    Array<std::int32_t> root_children_;
};

class Unigram final : public Model {
  public:
    // The vocabulary comes from the image if there is one, else from `tables`, else from the
    // "vocab" field of `config`. The unknown id and the byte fallback flag are read from `config`
    // in all three cases.
    Unigram(const nlohmann::json& config, const std::string& path, const ModelTables* tables,
            ImageReader* image) {
        std::vector<std::string> pieces;
        std::vector<double> scores;
        const auto add_piece = [&](std::string piece, double score) {
            pieces.push_back(std::move(piece));
            scores.push_back(score);
            min_score_ = std::min(min_score_, score);
        };
        if (image != nullptr) {
            // One section after the other, in the order write_image adds them.
            auto slots = image->next<VocabTable::Slot>();
            ids_ = VocabTable(Array<VocabTable::Slot>(slots), Array<char>(image->next<char>()));
            scores_ = Array<double>(image->next<double>());
            trie_ = PieceTrie::read_image(*image, path);
            const auto min_score = image->next<double>();
            if (min_score.size() != 1 || scores_.empty())
                invalid(path + ": a tokenizer image of another shape");
            // The lowest score is taken from the image, since add_piece, which otherwise finds it,
            // does not run on this path.
            min_score_ = min_score[0];
            piece_count_ = scores_.size();
        } else if (tables != nullptr) {
            const auto& vocab = tables->unigram_vocab;
            pieces.reserve(vocab.size());
            scores.reserve(vocab.size());
            for (const auto& [piece, score] : vocab)
                add_piece(piece, score);
        } else {
            const auto& vocab = field(config, "vocab", path);
            if (!vocab.is_array() || vocab.empty())
                invalid(path + ".vocab: expected a non-empty array");
            pieces.reserve(vocab.size());
            scores.reserve(vocab.size());
            for (std::size_t i = 0; i < vocab.size(); ++i) {
                const auto& entry = vocab[i];
                if (!entry.is_array() || entry.size() != 2 || !entry[0].is_string() ||
                    !entry[1].is_number()) {
                    invalid(path + ".vocab[" + std::to_string(i) + "]: expected [piece, score]");
                }
                add_piece(entry[0].get<std::string>(), entry[1].get<double>());
            }
        }
        if (image == nullptr)
            piece_count_ = pieces.size();
        // A missing or null unk_id leaves unk_id_ empty, and tokenize then fails on a word with a
        // character that no piece covers. The range check needs piece_count_, which is why it is
        // set first.
        if (const auto* unk = optional_field(config, "unk_id"); unk != nullptr && !unk->is_null()) {
            if (!unk->is_number_unsigned() || unk->get<std::size_t>() >= piece_count_) {
                invalid(path + ".unk_id: expected an id of the vocabulary");
            }
            unk_id_ = unk->get<std::uint32_t>();
        }
        if (bool_field(config, "byte_fallback", path, false))
            unsupported(path + ".byte_fallback: byte fallback");
        // An image brings the id table, the scores and the trie ready made, so nothing is left to
        // build.
        if (image != nullptr)
            return;
        scores_ = Array<double>(std::move(scores));
        // The map of ids and the trie take about as long each: they are built side by side.
        std::uint32_t next_id = 0;
        // Runs once, on the helper thread or on this one, so next_id needs no synchronization. The
        // trie builder shares only `pieces` with it, and both just read that.
        const auto fill_ids = [&] {
            ids_ = VocabTable::build(
                pieces, [](const std::string& p) { return std::string_view(p); },
                [&](const std::string&) { return next_id++; });
        };
        std::exception_ptr failure;
        // Joins the thread if building the trie throws. It is declared after `failure` and
        // `next_id`, so it is destroyed before them and the thread never outlives what it refers
        // to.
        struct Joined {
            std::thread thread;
            ~Joined() {
                if (thread.joinable())
                    thread.join();
            }
        } helper;
        try {
            helper.thread = std::thread([&] {
                try {
                    fill_ids();
                } catch (...) {
                    failure = std::current_exception();
                }
            });
        } catch (const std::system_error&) {
            fill_ids();
        }
        trie_ = PieceTrie::build(pieces);
        // The join comes before `failure` is read, as the helper may still be writing it or ids_
        // until then.
        if (helper.thread.joinable())
            helper.thread.join();
        if (failure)
            std::rethrow_exception(failure);
    }

    bool tokenize(std::string_view word, std::vector<std::uint32_t>& ids) const override {
        if (word.empty())
            return true;
        // A word not in the cache goes through best_path, and its ids are kept for next time. This
        // is sound because the tables don't change after construction.
        return cache_.lookup_or(word, ids,
                                [this](std::string_view w, auto& out) { return best_path(w, out); });
    }

    std::optional<std::uint32_t> token_to_id(std::string_view token) const override {
        const auto* id = ids_.find(token);
        if (id == nullptr)
            return std::nullopt;
        return *id;
    }

    // Repeated pieces count each time, since this is the number of entries and not of distinct
    // texts.
    std::size_t vocab_size() const override { return piece_count_; }

    // The constructor reads these sections in exactly this order, so a change here needs the same
    // change there.
    void write_image(ImageWriter& image) const override {
        image.add(ids_.slots().span());
        image.add(ids_.bytes().span());
        image.add(scores_.span());
        trie_.write_image(image);
        const double min_score[] = {min_score_};
        image.add(std::span<const double>(min_score));
    }

  private:
    // The ids of the best-scoring segmentation of `word`, appended to `ids`; false when a character has no
    // piece and there is no unknown token.
    bool best_path(std::string_view word, std::vector<std::uint32_t>& ids) const {
        // best[i] describes the best way to cover the first i bytes of the word: its total score,
        // where its last token starts and that token's id. A starts_at of -1 means that no path
        // has reached i yet.
        struct Best {
            double score = 0;
            std::int32_t starts_at = -1;
            std::uint32_t id = 0;
        };
        constexpr double kUnknownPenalty = 10.0;
        // An unknown character costs more than the worst piece: with a lowest score of -8 it
        // scores -18.
        const double unk_score = min_score_ - kUnknownPenalty;
        std::vector<Best> best(word.size() + 1);
        std::size_t start = 0;
        while (start < word.size()) {
            const double here = best[start].score;
            const std::size_t char_len = unicode::sequence_length(static_cast<unsigned char>(word[start]));
            bool has_single = false;
            // With scores a = -1, b = -2 and ab = -2.5, the word ab reaches end 2 with -2.5 from
            // start 0. From start 1 the candidate is -1 - 2 = -3, which is lower, so ab stays one
            // token. On a tie the path found first, with the earlier start, is kept.
            trie_.common_prefixes(word.substr(start), [&](std::size_t length, std::uint32_t id) {
                Best& target = best[start + length];
                const double candidate = scores_[id] + here;
                if (target.starts_at < 0 || candidate > target.score) {
                    target = {candidate, static_cast<std::int32_t>(start), id};
                }
                if (length == char_len)
                    has_single = true;
            });
            // Without a piece for exactly this character the unknown token steps over it, even if
            // longer pieces start here. The next character's start is thus always reached, and its
            // score can be built on.
            if (!has_single) {
                if (!unk_id_)
                    return false;
                Best& target = best[start + char_len];
                const double candidate = unk_score + here;
                if (target.starts_at < 0 || candidate > target.score) {
                    target = {candidate, static_cast<std::int32_t>(start), *unk_id_};
                }
            }
            start += char_len;
        }

        // Walk back along the best path; runs of unknown tokens become one token.
        const std::size_t first = ids.size();
        std::size_t end = word.size();
        std::size_t unk_end = 0;
        bool in_unk = false;
        auto flush_unk = [&](std::size_t unk_start) {
            ids.push_back(lookup(word.substr(unk_start, unk_end - unk_start)));
            in_unk = false;
        };
        std::size_t unk_start = 0;
        while (end > 0) {
            const Best& node = best[end];
            const auto from = static_cast<std::size_t>(node.starts_at);
            // The walk goes from right to left, so the first unknown token met fixes the end of
            // the run and each further one moves its start. For a known and x, y unknown, axy
            // gives one token for bytes 1 to 3 and then a.
            if (unk_id_ && node.id == *unk_id_) {
                if (!in_unk) {
                    in_unk = true;
                    unk_end = end;
                }
                unk_start = from;
            } else {
                if (in_unk)
                    flush_unk(unk_start);
                ids.push_back(node.id);
            }
            end = from;
        }
        // A run that reaches the beginning of the word has no known token before it to end it, so
        // it is flushed here.
        if (in_unk)
            flush_unk(unk_start);
        std::reverse(ids.begin() + static_cast<std::ptrdiff_t>(first), ids.end());
        return true;
    }

    // The id of a fused run of unknown characters: itself when it happens to be a piece, else the unknown id.
    std::uint32_t lookup(std::string_view token) const {
        const auto* id = ids_.find(token);
        // Dereferencing unk_id_ is fine here: best_path calls this only for runs of the unknown
        // token, which exist only when it is set.
        return id == nullptr ? *unk_id_ : *id;
    }

    std::size_t piece_count_ = 0;
    Array<double> scores_;
    VocabTable ids_;
    // Starts at infinity so that the first piece's score replaces it.
    double min_score_ = std::numeric_limits<double>::infinity();
    std::optional<std::uint32_t> unk_id_;
    PieceTrie trie_;
    // Holds finished answers of best_path, so it belongs to this one model and its tables.
    WordCache cache_;
};

}  // namespace

// `tables` and `image` may both be null, in which case `config` must hold the vocabulary itself.
// Errors in the definition are reported with `path` in front.
std::unique_ptr<Model> make_unigram(const nlohmann::json& config, const std::string& path,
                                    const ModelTables* tables, ImageReader* image) {
    return std::make_unique<Unigram>(config, path, tables, image);
}

}  // namespace utils::detail
