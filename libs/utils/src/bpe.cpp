// Byte-pair encoding: a word starts as its characters, then the adjacent pair with the lowest merge rank is
// merged again and again (the leftmost one among equal ranks) until no listed pair is left.
#include <algorithm>
#include <array>
#include <exception>
#include <mutex>
#include <queue>
#include <shared_mutex>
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

// Loading fills a vocabulary and a table of merges keyed by pairs of ids. Encoding a word then
// takes two steps: initial_symbols turns its characters into a linked list of ids, and merge_all
// joins neighbours in that list. Strings are needed only for the vocabulary look-ups; merging
// works on ids alone.
class Bpe final : public Model {
  public:
    // The vocabulary and merges come from the first source present: image, then tables, then
    // config. The options below are read from config whichever source is used, so config is needed
    // in all three cases.
    Bpe(const nlohmann::json& config, const std::string& path, const ModelTables* tables,
        ImageReader* image) {
        if (image != nullptr) {
            // One section after the other, in the order write_image adds them.
            auto slots = image->next<VocabTable::Slot>();
            // The slots are read in a statement of their own because C++ doesn't fix the order in
            // which arguments are evaluated. With both next calls inside this one expression, the
            // two sections could be swapped.
            vocab_ = VocabTable(Array<VocabTable::Slot>(slots), Array<char>(image->next<char>()));
            merges_ = MergeTable(Array<MergeTable::Slot>(image->next<MergeTable::Slot>()));
            fast_char_id_ = Array<std::int32_t>(image->next<std::int32_t>());
            const auto size = image->next<std::uint64_t>();
            // char_id indexes the fast table with no check of its own beyond c < kFastChars, so a
            // table of any other length must be refused here. The size section must hold exactly
            // one number before size[0] is read.
            if (fast_char_id_.size() != kFastChars || size.size() != 1)
                invalid(path + ": a tokenizer image of another shape");
            size_ = size[0];
        } else if (tables != nullptr) {
            vocab_ = VocabTable::build(
                tables->bpe_vocab, [](const auto& e) { return std::string_view(e.first); },
                [](const auto& e) { return static_cast<std::uint32_t>(e.second); });
        } else {
            const auto& vocab = field(config, "vocab", path);
            if (!vocab.is_object())
                invalid(path + ".vocab: expected an object");
            std::vector<std::pair<std::string, std::uint32_t>> entries;
            entries.reserve(vocab.size());
            for (const auto& [token, id] : vocab.items()) {
                if (!id.is_number_unsigned())
                    invalid(path + ".vocab." + token + ": expected an id");
                entries.emplace_back(token, id.get<std::uint32_t>());
            }
            vocab_ = VocabTable::build(
                entries, [](const auto& e) { return std::string_view(e.first); },
                [](const auto& e) { return e.second; });
        }
        if (image == nullptr) {
            // The size counts the ids that stay: a repeated token keeps its last id.
            std::vector<std::int32_t> fast(kFastChars, -1);
            // The size is one past the highest id, not the number of tokens: ids 0, 1 and 5 give
            // 6. The same pass fills the fast table with tokens that are exactly one code point
            // below kFastChars, and -1 stays where there is no such token.
            vocab_.for_each([&](std::string_view token, std::uint32_t id) {
                size_ = std::max<std::size_t>(size_, std::size_t{id} + 1);
                std::size_t pos = 0;
                const char32_t c = unicode::next_code_point(token, pos);
                if (pos == token.size() && c < kFastChars)
                    fast[c] = static_cast<std::int32_t>(id);
            });
            fast_char_id_ = Array<std::int32_t>(std::move(fast));
        }

        // An absent or null dropout is accepted. Any other value is refused, even 0.
        if (const auto* dropout = optional_field(config, "dropout");
            dropout != nullptr && !dropout->is_null()) {
            unsupported(path + ".dropout: BPE dropout");
        }
        if (bool_field(config, "byte_fallback", path, false))
            unsupported(path + ".byte_fallback: byte fallback");
        fuse_unk_ = bool_field(config, "fuse_unk", path, false);
        ignore_merges_ = bool_field(config, "ignore_merges", path, false);
        // The prefix has to be known before the merges are read, because resolve uses its length
        // to build the merged token.
        prefix_ = optional_string(config, "continuing_subword_prefix", path);
        suffix_ = optional_string(config, "end_of_word_suffix", path);
        if (const auto* unk = optional_field(config, "unk_token"); unk != nullptr && !unk->is_null()) {
            if (!unk->is_string())
                invalid(path + ".unk_token: expected a string");
            // A missing unknown token only matters once a character needs it, as in the reference.
            if (const auto* id = vocab_.find(unk->get<std::string>()))
                unk_id_ = *id;
            has_unk_ = true;
        }

        // An image has already supplied merges_, and its config carries no merges list, so looking
        // for the field below would fail.
        if (image != nullptr)
            return;
        if (tables != nullptr) {
            add_merges(tables->bpe_merges, path);
            return;
        }
        const auto& merges = field(config, "merges", path);
        if (!merges.is_array())
            invalid(path + ".merges: expected an array");
        std::vector<MergeTable::Slot> entries;
        entries.reserve(merges.size());
        for (std::size_t rank = 0; rank < merges.size(); ++rank) {
            // A merge's rank is its position in the list. The string form must hold exactly one
            // space, so "a b c" is refused; the array form can also carry tokens that contain
            // spaces.
            const auto& m = merges[rank];
            const std::string where = path + ".merges[" + std::to_string(rank) + "]";
            std::string a, b;
            if (m.is_string()) {
                const auto& line = m.get_ref<const std::string&>();
                const auto space = line.find(' ');
                if (space == std::string::npos || line.find(' ', space + 1) != std::string::npos) {
                    invalid(where + ": expected two tokens separated by one space");
                }
                a = line.substr(0, space);
                b = line.substr(space + 1);
            } else if (m.is_array() && m.size() == 2 && m[0].is_string() && m[1].is_string()) {
                a = m[0].get<std::string>();
                b = m[1].get<std::string>();
            } else {
                invalid(where + ": expected \"a b\" or [\"a\", \"b\"]");
            }
            add(resolve(a, b, rank), rank, path, entries);
        }
        merges_ = MergeTable::build(entries);
    }

    // A merge resolved to the ids it joins and makes, or the fault that stops it.
    struct Resolved {
        // Token means one of the two parts is not in the vocabulary, Merged that their joined form
        // is not. The fault is kept as data so that threads can finish in any order and add can
        // still report the lowest rank.
        enum class Fault { None, Token, Merged } fault = Fault::None;
        MergeTable::Slot slot{};
    };

    // Only reads vocab_ and prefix_, which lets several threads call it at once without a lock.
    // vocab_ must therefore be complete before any merge is resolved.
    Resolved resolve(const std::string& a, const std::string& b, std::size_t rank) const {
        const auto* ia = vocab_.find(a);
        const auto* ib = vocab_.find(b);
        if (ia == nullptr || ib == nullptr)
            return {Resolved::Fault::Token};
        std::string merged = a;
        // The second token loses its continuation prefix when joined: with the prefix "##", "un"
        // and "##able" make "unable". The min keeps substr from throwing when b is shorter than
        // the prefix.
        merged.append(b.substr(std::min(prefix_.size(), b.size())));
        const auto* im = vocab_.find(merged);
        if (im == nullptr)
            return {Resolved::Fault::Merged};
        return {Resolved::Fault::None, {MergeTable::key(*ia, *ib), static_cast<std::uint32_t>(rank), *im}};
    }

    static void add(const Resolved& r, std::size_t rank, const std::string& path,
                    std::vector<MergeTable::Slot>& entries) {
        // A lambda, so that the location text is built only for a fault and not for every merge.
        const auto where = [&] { return path + ".merges[" + std::to_string(rank) + "]"; };
        if (r.fault == Resolved::Fault::Token)
            invalid(where() + ": token out of the vocabulary");
        if (r.fault == Resolved::Fault::Merged)
            invalid(where() + ": merged token out of the vocabulary");
        entries.push_back(r.slot);
    }

    // The lookups of 150,000 merges spread over a few threads; the merges then join the map in rank order,
    // a later rank replacing an earlier one of the same pair, and the first fault is the one reported.
    void add_merges(const std::vector<std::pair<std::string, std::string>>& merges, const std::string& path) {
        std::vector<Resolved> resolved(merges.size());
        constexpr std::size_t kParts = 4;
        // Rounded up, so four parts cover everything: 10 merges give parts of 3, 3, 3 and 1. The
        // minimum of 1 keeps the divisions by part valid for an empty list.
        const std::size_t part = std::max<std::size_t>((merges.size() + kParts - 1) / kParts, 1);
        std::vector<std::exception_ptr> failures(merges.size() / part + 1);
        auto resolve_range = [&](std::size_t begin, std::size_t end) {
            try {
                for (std::size_t rank = begin; rank < end; ++rank)
                    resolved[rank] = resolve(merges[rank].first, merges[rank].second, rank);
            } catch (...) {
                // An exception that leaves a thread's function ends the program, so it is stored
                // and rethrown on the calling thread. Each running range has its own element here
                // and its own stretch of resolved, so no lock is needed.
                failures[begin / part] = std::current_exception();
            }
        };
        std::vector<std::thread> helpers;
        std::size_t done_by_helpers = 0;
        for (std::size_t p = 1; p < kParts && p * part < merges.size(); ++p) {
            try {
                helpers.emplace_back(resolve_range, p * part, std::min(merges.size(), (p + 1) * part));
                // Updated only after the thread has started. If the second helper of the 10-merge
                // example cannot start, this stays at 6 and the calling thread resolves ranks 6 to
                // 9 itself.
                done_by_helpers = std::min(merges.size(), (p + 1) * part);
            } catch (const std::system_error&) {
                break;
            }
        }
        resolve_range(0, std::min(merges.size(), part));
        // Joining makes the helpers' results visible to this thread, and a std::thread destroyed
        // while still joinable would end the program.
        for (auto& h : helpers)
            h.join();
        resolve_range(std::max(part, done_by_helpers), merges.size());
        for (const auto& f : failures) {
            if (f)
                std::rethrow_exception(f);
        }
        std::vector<MergeTable::Slot> entries;
        entries.reserve(merges.size());
        // Going through the ranks in order makes the reported fault independent of which thread
        // finished first.
        for (std::size_t rank = 0; rank < merges.size(); ++rank)
            add(resolved[rank], rank, path, entries);
        merges_ = MergeTable::build(entries);
    }

    // Appends to ids and returns false only when a character needs the unknown token and that
    // token is not in the vocabulary. An empty word succeeds and adds nothing.
    bool tokenize(std::string_view word, std::vector<std::uint32_t>& ids) const override {
        if (word.empty())
            return true;
        // With ignore_merges_, a word that is itself a token is taken whole. Any other word still
        // goes through the merges below.
        if (ignore_merges_) {
            if (const auto* id = vocab_.find(word)) {
                ids.push_back(*id);
                return true;
            }
        }
        return cache_.lookup_or(word, ids, [this](std::string_view w, std::vector<std::uint32_t>& out) {
            std::vector<Symbol> symbols;
            if (!initial_symbols(w, symbols))
                return false;
            merge_all(symbols);
            for (const auto& s : symbols) {
                // A merge keeps the left symbol in its place and leaves the right one behind with
                // length 0. Skipping those gives the ids in text order.
                if (s.length != 0)
                    out.push_back(s.id);
            }
            return true;
        });
    }

    std::optional<std::uint32_t> token_to_id(std::string_view token) const override {
        const auto* id = vocab_.find(token);
        if (id == nullptr)
            return std::nullopt;
        return *id;
    }

    std::size_t vocab_size() const override { return size_; }

    // The constructor reads these sections back by position, so a change in order, type or number
    // must be made in both places. Options such as the prefix are not written, since loading takes
    // them from config.
    void write_image(ImageWriter& image) const override {
        image.add(vocab_.slots().span());
        image.add(vocab_.bytes().span());
        image.add(merges_.slots().span());
        image.add(fast_char_id_.span());
        const std::uint64_t size[] = {size_};
        image.add(std::span<const std::uint64_t>(size));
    }

  private:
    // Code points below 0x800 are those that UTF-8 writes in one or two bytes. Their ids come from
    // an array index instead of a string look-up.
    static constexpr char32_t kFastChars = 0x800;

    // A node of a doubly linked list whose links are indexes into the symbols vector, with -1 for
    // no neighbour. Merging only changes links, so no element moves and queued positions stay
    // valid.
    struct Symbol {
        std::uint32_t id;
        std::int32_t previous;
        std::int32_t next;
        std::uint32_t length;  // 0 once merged into its left neighbour
    };

    static std::string optional_string(const nlohmann::json& config, const char* name,
                                       const std::string& path) {
        const auto* v = optional_field(config, name);
        if (v == nullptr || v->is_null())
            return {};
        if (!v->is_string())
            invalid(path + "." + name + ": expected a string");
        return v->get<std::string>();
    }

    std::optional<std::uint32_t> char_id(std::string_view word, std::size_t start, std::size_t end,
                                         bool first, bool last) const {
        // The fast table holds bare characters, so it serves only when no prefix or suffix is
        // added. Otherwise the token is spelled out first: with prefix "##" and suffix "</w>", the
        // word "ab" looks up "a" and "##b</w>", and the one-character word "a" looks up "a</w>".
        if (prefix_.empty() && suffix_.empty()) {
            std::size_t pos = start;
            const char32_t c = unicode::next_code_point(word, pos);
            if (c < kFastChars) {
                const std::int32_t id = fast_char_id_[c];
                if (id < 0)
                    return std::nullopt;
                return static_cast<std::uint32_t>(id);
            }
            return token_to_id(word.substr(start, end - start));
        }
        std::string token;
        if (!first)
            token = prefix_;
        token.append(word.substr(start, end - start));
        if (last)
            token.append(suffix_);
        return token_to_id(token);
    }

    // The word must be valid UTF-8, because the lead byte alone decides how far each step goes.
    // Returns false when the configured unknown token is needed but has no id.
    bool initial_symbols(std::string_view word, std::vector<Symbol>& symbols) const {
        symbols.reserve(word.size());
        std::optional<std::uint32_t> pending_unk_length;  // bytes of the unknown symbol being fused
        std::size_t pos = 0;
        while (pos < word.size()) {
            const std::size_t start = pos;
            pos += unicode::sequence_length(static_cast<unsigned char>(word[pos]));
            const auto length = static_cast<std::uint32_t>(pos - start);
            auto id = char_id(word, start, pos, start == 0, pos == word.size());
            if (!id) {
                // Without an unknown token the character is dropped, as the reference does.
                if (!has_unk_)
                    continue;
                if (!unk_id_)
                    return false;
                // A run of unknown characters becomes one symbol that grows in length. A known
                // character in between resets the state, so unknown, known, unknown still gives
                // three symbols.
                if (fuse_unk_ && !symbols.empty() && pending_unk_length) {
                    symbols.back().length += length;
                    continue;
                }
                pending_unk_length = length;
                id = unk_id_;
            } else {
                pending_unk_length.reset();
            }
            const auto index = static_cast<std::int32_t>(symbols.size());
            // Links count symbols and not characters, so the neighbours of a dropped character
            // become adjacent and can merge. The last symbol's next points past the end until the
            // loop is over and it is set to -1.
            symbols.push_back({*id, index - 1, index + 1, length});
        }
        if (!symbols.empty())
            symbols.back().next = -1;
        return true;
    }

    const MergeTable::Slot* find_merge(std::uint32_t a, std::uint32_t b) const { return merges_.find(a, b); }

    // With the merges (u, g) at rank 0 and (h, ug) at rank 1, "hug" first queues position 1.
    // Merging there makes "ug" and queues position 0 with rank 1, and merging that leaves one
    // symbol of length 3.
    void merge_all(std::vector<Symbol>& symbols) const {
        struct Candidate {
            std::uint32_t rank;
            std::int32_t pos;
            std::uint32_t id;
            // Used with std::greater, this puts the lowest rank on top and, among equal ranks, the
            // leftmost position: "aaa" with the merge (a, a) becomes "aa", "a".
            bool operator>(const Candidate& o) const { return rank != o.rank ? rank > o.rank : pos > o.pos; }
        };
        std::vector<Candidate> storage;
        storage.reserve(symbols.size());
        std::priority_queue<Candidate, std::vector<Candidate>, std::greater<>> queue(std::greater<>{},
                                                                                     std::move(storage));
        for (std::size_t i = 0; i + 1 < symbols.size(); ++i) {
            if (const auto* m = find_merge(symbols[i].id, symbols[i + 1].id)) {
                queue.push({m->rank, static_cast<std::int32_t>(i), m->id});
            }
        }
        while (!queue.empty()) {
            const Candidate top = queue.top();
            queue.pop();
            Symbol& left = symbols[static_cast<std::size_t>(top.pos)];
            // A length of 0 means this symbol was absorbed by its left neighbour; a negative next
            // means nothing is left to its right. Either way the queued pair is gone.
            if (left.length == 0 || left.next < 0)
                continue;
            Symbol& right = symbols[static_cast<std::size_t>(left.next)];
            // Entries whose pair has changed since they were queued are stale.
            const auto* current = find_merge(left.id, right.id);
            // If (b, c) is merged first in "abc", the entry queued for (a, b) now finds a next to
            // "bc". That pair is either not listed or makes another id, so the old entry is passed
            // over.
            if (current == nullptr || current->id != top.id)
                continue;
            // The left symbol takes over the pair and the right one is unlinked. The references
            // stay valid because symbols does not grow during merging.
            left.id = top.id;
            left.length += right.length;
            left.next = right.next;
            right.length = 0;
            if (left.next >= 0)
                symbols[static_cast<std::size_t>(left.next)].previous = top.pos;
            // Only the pairs on either side of the new symbol have changed, so only these two are
            // looked up and queued.
            if (left.previous >= 0) {
                const Symbol& before = symbols[static_cast<std::size_t>(left.previous)];
                if (const auto* m = find_merge(before.id, left.id))
                    queue.push({m->rank, left.previous, m->id});
            }
            if (left.next >= 0) {
                const Symbol& after = symbols[static_cast<std::size_t>(left.next)];
                if (const auto* m = find_merge(left.id, after.id))
                    queue.push({m->rank, top.pos, m->id});
            }
        }
    }

    VocabTable vocab_;
    std::size_t size_ = 0;
    Array<std::int32_t> fast_char_id_;
    MergeTable merges_;
    std::string prefix_;
    std::string suffix_;
    // Kept apart from unk_id_ because there are three cases: no unknown token drops the character,
    // one with an id stands in for it, and one without an id makes encoding fail.
    bool has_unk_ = false;
    std::optional<std::uint32_t> unk_id_;
    bool fuse_unk_ = false;
    bool ignore_merges_ = false;
    WordCache cache_;
};

}  // namespace

// tables and image may both be null, in which case config must hold the vocabulary and merges. A
// tokenizer loaded from an image reads its tables in place, so the image's memory must outlive the
// model.
std::unique_ptr<Model> make_bpe(const nlohmann::json& config, const std::string& path,
                                const ModelTables* tables, ImageReader* image) {
    return std::make_unique<Bpe>(config, path, tables, image);
}

}  // namespace utils::detail
