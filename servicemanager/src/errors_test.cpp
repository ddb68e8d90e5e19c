/*
 * Pins the exact text of SvcError for its different kinds, including errors nested two levels
 * deep. Each case builds an error through the factory functions and compares the whole string, so
 * a changed prefix, space or spelling fails here.
 */
#include <gtest/gtest.h>

#include <servicemanager/errors.hpp>

namespace service_manager {
namespace {

TEST(SvcError, DisplayTexts) {
    using A = SvcArchiveError;
    using E = SvcError;
    const SvcProcessError io{SvcProcessError::Kind::IoError, "boom"};
    // The odd spellings are part of the expected output. The removal case relies on the Linux
    // error number 2 and the C library's English wording. The id c"d shows that a quote inside an
    // id is escaped in the list. Cases with an empty text check that fixed messages do not end in
    // a stray separator.
    const struct {
        SvcError error;
        const char* text;
    } cases[] = {
        {E::archive(A::download({SvcDownloadError::Kind::HttpError, "timed out"})),
         "Archive: Download: HttpError: timed out"},
        {E::archive(A::download({SvcDownloadError::Kind::FileNameNoFile, "x.gz"})),
         "Archive: Download: FileName: NoFile: x.gz"},
        {E::archive(A::download({SvcDownloadError::Kind::PostgresNotInitialized, ""})),
         "Archive: Download: Postgres: NotInitialized"},
        {E::archive(A::unpack({SvcUnpackError::Kind::FileNotExits, "m.gguf"})),
         "Archive: UnPack: FileNotExits: m.gguf"},
        {E::archive(A::service(io)), "Archive: Service: IoError: boom"},
        {E::archive(A::postgres_download("gone")), "Archive: PostgresDownload: gone"},
        {E::archive(A::signal_error()), "Archive: SignalError: Unable to register ctrl c signal listener"},
        {E::init({SvcConfigError::Kind::ConfigParse, "expected value at line 1 column 1"}),
         "InitError: ConfigParse: expected value at line 1 column 1"},
        {E::init({SvcConfigError::Kind::ConfigVersionNotMatch, ""}), "InitError: Config Version Not Match"},
        {E::plain(E::Kind::Install), "Install: Service length and port length is not match"},
        {E::with_text(E::Kind::ServiceNotFound, "redis"), "ServiceNotFound: redis"},
        {E::plain(E::Kind::ModelParamNotFond), "ModelParamNotFond: Must specify the model name"},
        {E::with_text(E::Kind::RemoveError,
                      io_error_text(std::make_error_code(std::errc::no_such_file_or_directory))),
         "RemoveError: IoError: No such file or directory (os error 2)"},
        {E::process({"ab", "c\"d"}), R"(ProcessError: not all uuid is exits: ["ab", "c\"d"])"},
        {E::with_text(E::Kind::DepServiceNotStarted, "postgres"), "DepServiceNotStarted: postgres"},
    };
    // EXPECT lets the loop go on, so one run reports every text that differs.
    for (const auto& c : cases)
        EXPECT_EQ(c.error.to_string(), c.text);
}

}  // namespace
}  // namespace service_manager
