/*
 * Tests the model selection in two parts. The first feeds JSON texts through the strict parser and
 * selected_model_from_json and compares the outcome with an expected selection, or with none where
 * the text must be refused. The second puts files into the fixture's data directory, loads them
 * together with a list of installed models, and checks the selection, the log records and the file
 * that storing leaves behind.
 */
#include "desktop/selected_model.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "common/async/runtime.hpp"
#include "common/log.hpp"
#include "test_app.hpp"

namespace {

using desktop::Local;
using desktop::Online;
using desktop::SelectedModel;
using desktop::svc::ModelFile;
using desktop::svc::ModelType;

// kFile and kModel describe the same model, as JSON text and as a record. Change them together, or
// the accepting cases below no longer match.
const std::string kFile = R"({"name": "m.gguf", "sha256": "abc", "size": 5, "type": "Embedding"})";
const ModelFile kModel{"m.gguf", "abc", 5, ModelType::Embedding};

// Gives nothing both for text that the parser refuses and for JSON that is no valid selection, so
// a rejecting case does not tell which of the two steps stopped it.
std::optional<SelectedModel> read(const std::string& text) {
    auto value = host::parse_json_strict(text);
    if (!value) {
        return std::nullopt;
    }
    auto selection = desktop::selected_model_from_json(*value);
    return selection ? std::optional(*selection) : std::nullopt;
}

struct FormCase {
    std::string name;
    std::string text;
    std::optional<SelectedModel> expected;  // nothing: rejected
    // GoogleTest prints a parameter through this function, so a failure shows the name of the case
    // instead of its raw bytes.
    friend void PrintTo(const FormCase& c, std::ostream* os) { *os << c.name; }
};

class SelectedModelForms : public ::testing::TestWithParam<FormCase> {};

TEST_P(SelectedModelForms, AcceptsTheDocumentedFormsOnly) {
    // Comparing optionals covers both outcomes: an expected nullopt equals only a refused text,
    // and a selection equals only the same selection.
    EXPECT_EQ(read(GetParam().text), GetParam().expected) << GetParam().text;
}

const SelectedModel kBothOnline{};
// The members stand in the order rename, embedding. The selection_array case relies on the same
// order when it gives the two choices without names.
const SelectedModel kEmbeddingLocal{Online{}, Local{kModel}};

// In size_beyond_64_bits the size 18446744073709551616 is 2^64, one above the largest unsigned
// 64-bit value. In rename_twice the parser itself must refuse the text, because a parsed
// nlohmann::json object holds each key once and the repetition could not be seen later. The lambda
// at the end names the tests after their cases, so a new name must be unique and consist of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Forms, SelectedModelForms,
    ::testing::Values(
        FormCase{"both_online", R"({"rename": {"type": "Online"}, "embedding": {"type": "Online"}})",
                 kBothOnline},
        FormCase{"data_first_and_extra_members",
                 R"({"embedding": {"data": )" + kFile +
                     R"(, "type": "Local", "x": 1}, "rename": {"type": "Online", "y": []}, "z": 2})",
                 kEmbeddingLocal},
        FormCase{"selection_array", R"([{"type": "Online"}, {"type": "Local", "data": )" + kFile + "}]",
                 kEmbeddingLocal},
        FormCase{"choice_and_file_arrays",
                 R"({"rename": ["Online", null], "embedding": ["Local", ["m.gguf", "abc", 5, "embedding"]]})",
                 kEmbeddingLocal},
        FormCase{"tag_object_form_and_null_data",
                 R"({"rename": {"type": {"Online": null}}, "embedding": {"type": "Online", "data": null}})",
                 kBothOnline},
        FormCase{
            "role_object_form",
            R"({"rename": {"type": "Local", "data": {"name": "r", "sha256": "s", "size": 0, "type": {"rename": null}}},
                     "embedding": {"type": "Online"}})",
            SelectedModel{Local{ModelFile{"r", "s", 0, ModelType::Rename}}, Online{}}},
        FormCase{"missing_embedding", R"({"rename": {"type": "Online"}})", std::nullopt},
        FormCase{
            "rename_twice",
            R"({"rename": {"type": "Online"}, "rename": {"type": "Online"}, "embedding": {"type": "Online"}})",
            std::nullopt},
        FormCase{"selection_array_of_three",
                 R"([{"type": "Online"}, {"type": "Online"}, {"type": "Online"}])", std::nullopt},
        FormCase{"selection_string", R"("Online")", std::nullopt},
        FormCase{"local_without_data", R"({"rename": {"type": "Local"}, "embedding": {"type": "Online"}})",
                 std::nullopt},
        FormCase{"data_without_type",
                 R"({"rename": {"data": )" + kFile + R"(}, "embedding": {"type": "Online"}})", std::nullopt},
        FormCase{
            "lower_case_tag",
            R"({"rename": {"type": "local", "data": )" + kFile + R"(}, "embedding": {"type": "Online"}})",
            std::nullopt},
        FormCase{"online_with_data",
                 R"({"rename": {"type": "Online", "data": 1}, "embedding": {"type": "Online"}})",
                 std::nullopt},
        FormCase{"tag_object_with_two_members",
                 R"({"rename": {"type": {"Online": null, "Local": null}}, "embedding": {"type": "Online"}})",
                 std::nullopt},
        FormCase{"choice_array_of_one", R"({"rename": ["Online"], "embedding": {"type": "Online"}})",
                 std::nullopt},
        FormCase{"choice_array_with_object_tag",
                 R"({"rename": [{"Online": null}, null], "embedding": {"type": "Online"}})", std::nullopt},
        FormCase{"negative_size", R"({"rename": {"type": "Online"}, "embedding": {"type": "Local", "data":
                     {"name": "m", "sha256": "a", "size": -1, "type": "Llm"}}})",
                 std::nullopt},
        FormCase{"fractional_size", R"({"rename": {"type": "Online"}, "embedding": {"type": "Local", "data":
                     {"name": "m", "sha256": "a", "size": 1.5, "type": "Llm"}}})",
                 std::nullopt},
        FormCase{"size_beyond_64_bits",
                 R"({"rename": {"type": "Online"}, "embedding": {"type": "Local", "data":
                     {"name": "m", "sha256": "a", "size": 18446744073709551616, "type": "Llm"}}})",
                 std::nullopt},
        FormCase{"name_not_a_string", R"({"rename": {"type": "Online"}, "embedding": {"type": "Local", "data":
                     {"name": 5, "sha256": "a", "size": 1, "type": "Llm"}}})",
                 std::nullopt},
        FormCase{"role_in_capitals", R"({"rename": {"type": "Online"}, "embedding": {"type": "Local", "data":
                     {"name": "m", "sha256": "a", "size": 1, "type": "EMBEDDING"}}})",
                 std::nullopt},
        FormCase{"file_array_of_three",
                 R"({"rename": ["Local", ["m", "a", 1]], "embedding": {"type": "Online"}})", std::nullopt}),
    [](const auto& info) { return info.param.name; });

class SelectedModelStore : public desktop::testing::AppFixture {};

TEST_F(SelectedModelStore, NoFileGivesBothOnline) {
    common::log::Capture capture("info");
    auto loaded = desktop::load_selected_models(app(), {kModel});
    ASSERT_TRUE(loaded);
    EXPECT_EQ(*loaded, kBothOnline);
    const std::string both = "SelectedModel { rename: Online, embedding: Online }";
    // Both lines carry the same text, because match_installed leaves Online choices alone and
    // nothing changes between the two log calls.
    EXPECT_TRUE(
        capture.contains(common::log::Level::info, "tessary_lib::state", "get selected models " + both));
    EXPECT_TRUE(
        capture.contains(common::log::Level::info, "tessary_lib::state", "load selected models " + both));
}

TEST_F(SelectedModelStore, UnreadableStoredValueGivesBothOnline) {
    // The rename choice is valid, but the embedding member is absent, so the selection is refused
    // as a whole and the valid half goes with it.
    write_data("selected_model.json",
               R"({"selected_models": {"rename": {"type": "Local", "data": )" + kFile + R"(}}})");
    // Both Online also shows that lost_choice did not run: it would have taken kModel for the
    // embedding role. A readable file with an unsuitable value does not count as lost.
    EXPECT_EQ(desktop::load_selected_models(app(), {kModel}), kBothOnline);
}

// What a crash or a disk leaves of selected_model.json: the choices come from the last good copy; without
// one, each role takes an installed model of its own rather than the online default.
TEST_F(SelectedModelStore, ADamagedFileGivesWayToTheLastGoodCopyElseToInstalledModels) {
    const ModelFile rename_model{"r.gguf", "r", 7, ModelType::Rename};
    for (const bool with_copy : {true, false}) {
        // The length is given to the constructor because a literal of zero bytes would end at its
        // first one and give an empty string, the same as the other case.
        for (const std::string& bytes : {std::string(), std::string(32, '\0')}) {
            SCOPED_TRACE(std::to_string(bytes.size()) +
                         (with_copy ? " bytes with a last good copy" : " bytes"));
            // Each round starts from an empty data directory, so a last good copy from an earlier
            // round cannot help the rounds that must do without one.
            std::filesystem::remove_all(data_dir());
            write_data("selected_model.json", bytes);
            if (with_copy) {
                write_data(
                    "selected_model.json.last-good",
                    R"({"selected_models": {"rename": {"type": "Online"}, "embedding": {"type": "Local",
                               "data": )" +
                        kFile + R"(}}})");
            }
            // Comes after this round's files are written and before the load, so that the load
            // meets these files.
            restart();
            common::log::Capture capture("error");
            auto loaded = desktop::load_selected_models(
                app(), {{"l.gguf", "l", 1, ModelType::Llm}, kModel, rename_model});
            ASSERT_TRUE(loaded);
            // With the copy, rename stays Online because the copy says so, although a rename model
            // is installed. Without it, lost_choice passes over l.gguf, whose role is Llm, and
            // takes r.gguf for rename and m.gguf for embedding.
            EXPECT_EQ(*loaded, with_copy ? (SelectedModel{Online{}, Local{kModel}})
                                         : (SelectedModel{Local{rename_model}, Local{kModel}}))
                << desktop::debug(*loaded);
            // An error must be logged in the rounds with a copy too, where the choice is rescued.
            // It cannot be the one from lost_choice there, since that would have made rename
            // local.
            EXPECT_FALSE(capture.records().empty());
            // After the load the damaged file must no longer stand under its own name.
            EXPECT_FALSE(std::filesystem::exists(data_dir() / "selected_model.json"));
        }
    }
}

TEST_F(SelectedModelStore, LocalChoicesMatchInstalledFilesByExactName) {
    write_data("selected_model.json", R"({"selected_models": {
        "rename": {"type": "Local", "data": {"name": "r.gguf", "sha256": "old", "size": 1, "type": "Rename"}},
        "embedding": {"type": "Local", "data": {"name": "M.gguf", "sha256": "abc", "size": 5, "type": "Embedding"}}}})");
    // Two records share the name r.gguf, and the first has the role Llm though the stored choice
    // says Rename. This shows that neither role nor hash takes part in the comparison.
    const std::vector<ModelFile> installed{{"other.gguf", "o", 2, ModelType::Llm},
                                           {"r.gguf", "new", 9, ModelType::Llm},
                                           {"r.gguf", "second", 3, ModelType::Rename},
                                           kModel};
    common::log::Capture capture;
    auto loaded = desktop::load_selected_models(app(), installed);
    ASSERT_TRUE(loaded);
    // The first installed record of that name is taken whole. A name differing in case is not installed:
    // the choice stays as stored and never turns into Online, which would send documents elsewhere.
    const Local stored_embedding{"M.gguf", "abc", 5, ModelType::Embedding};
    EXPECT_EQ(*loaded, (SelectedModel{Local{installed[1]}, stored_embedding}));
    EXPECT_TRUE(
        capture.contains(common::log::Level::warn, "tessary_lib::state",
                         "the embedding model M.gguf is not installed; it stays chosen and is not used"));
    // With nothing installed, both choices come back as stored. The hash "old" also shows that the
    // load before changed its own result and not the stored value.
    EXPECT_EQ(desktop::load_selected_models(app(), {}),
              (SelectedModel{Local{"r.gguf", "old", 1, ModelType::Rename}, stored_embedding}));
}

TEST_F(SelectedModelStore, StoredSelectionReadsBackAndIsWrittenSorted) {
    const SelectedModel selection{Online{}, Local{kModel}};
    ASSERT_TRUE(desktop::store_selected_models(selection, app()));
    auto store = *app().stores().open("selected_model.json");
    // The file is read directly below, past the store, so the store must have written it out
    // first.
    ASSERT_TRUE(common::block_on(store->flush()));
    std::ifstream in(data_dir() / "selected_model.json");
    const auto on_disk = nlohmann::json::parse(in);
    // Parsing the file and dumping it again drops the whitespace, so the comparison does not
    // depend on how the file is laid out.
    EXPECT_EQ(
        on_disk.dump(),
        R"({"selected_models":{"embedding":{"data":{"name":"m.gguf","sha256":"abc","size":5,"type":"Embedding"},)"
        R"("type":"Local"},"rename":{"type":"Online"}}})");
    EXPECT_EQ(desktop::load_selected_models(app(), {kModel}), selection);
    EXPECT_EQ(
        desktop::debug(selection),
        R"(SelectedModel { rename: Online, embedding: Local(ModelFile { name: "m.gguf", sha256: "abc", )"
        R"(size: 5, type: Embedding }) })");
}

}  // namespace
