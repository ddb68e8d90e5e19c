// Loading the library, the one isolate per bridge and one attachment per thread.
#include "hollin_sys/bridge.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>

#include <common/log.hpp>
#include <common/text.hpp>

namespace hollin_sys {

// What the threads parsing through one bridge share. load is set before the first parse; api,
// isolate and init_error are written inside once and only read afterwards, so they need no lock of
// their own. Code that wrote them later would break that.
struct Bridge::State {
    std::function<tl::expected<HollinApi, std::string>()> load;
    std::once_flag once;
    HollinApi api;
    hollin_isolate* isolate = nullptr;
    std::string init_error;  // kept for every later parse once set-up has failed
};

namespace {

constexpr std::string_view kTarget = "hollin_sys::bridge";

// This thread's attachments, one per bridge, ended when the thread ends.
class ThreadSlots {
  public:
    // The locked pointer keeps the state, and with it the detach_thread entry, alive during the
    // call. An expired entry means that the bridge went first; its handle is then dropped without
    // a call.
    ~ThreadSlots() {
        for (auto& [weak, thread] : slots_) {
            const auto state = weak.lock();
            if (!state)
                continue;
            const int status = state->api.detach_thread(thread);
            if (status != 0)
                common::log::error(kTarget, "graal_detach_thread failed: {}", status);
        }
    }

    // An expired entry locks to null and so cannot match a live state; the argument must not be
    // null.
    hollin_isolate_thread* find(const Bridge::State* state) const {
        for (const auto& [weak, thread] : slots_) {
            if (weak.lock().get() == state)
                return thread;
        }
        return nullptr;
    }

    void add(const std::shared_ptr<Bridge::State>& state, hollin_isolate_thread* thread) {
        slots_.emplace_back(state, thread);
    }

  private:
    // Weak, since a thread may outlive the bridge it parsed through and must not keep its state
    // alive.
    std::vector<std::pair<std::weak_ptr<Bridge::State>, hollin_isolate_thread*>> slots_;
};

thread_local ThreadSlots t_slots;

// Runs under once. A failure is left in init_error and the function returns normally, so call_once
// counts the set-up as done and does not run it again; isolate then stays null.
void init_parser_isolate(Bridge::State& state) {
    auto api = state.load();
    if (!api) {
        state.init_error = std::move(api.error());
        return;
    }
    state.api = *api;
    hollin_create_isolate_params params{};
    params.version = HOLLIN_ISOLATE_PARAMS_VERSION;
    hollin_isolate* isolate = nullptr;
    hollin_isolate_thread* creator = nullptr;
    const int status = state.api.create_isolate(&params, &isolate, &creator);
    if (status != 0) {
        state.init_error = "graal_create_isolate failed: " + std::to_string(status);
        return;
    }
    // The creating thread attaches like any other when it parses; its status is of no consequence.
    (void)state.api.detach_thread(creator);
    state.isolate = isolate;
}

// Gives this thread's handle for the bridge, attaching on its first parse. The slot is looked up
// before once because a slot exists only after a successful set-up, so a repeated parse on the
// thread skips both steps.
[[nodiscard]] tl::expected<hollin_isolate_thread*, std::string> attach_parser_thread(
    const std::shared_ptr<Bridge::State>& state) {
    if (auto* thread = t_slots.find(state.get()))
        return thread;
    std::call_once(state->once, [&] { init_parser_isolate(*state); });
    // A thread that waited in call_once while another did the set-up learns of its failure here.
    if (!state->init_error.empty())
        return tl::unexpected(state->init_error);
    hollin_isolate_thread* thread = nullptr;
    const int status = state->api.attach_thread(state->isolate, &thread);
    if (status != 0)
        return tl::unexpected("graal_attach_thread failed: " + std::to_string(status));
    // A failed attachment has returned above without a slot, so the next parse on this thread
    // tries again and the thread's end has nothing to detach for it.
    t_slots.add(state, thread);
    return thread;
}

// The thread must be attached to this state's isolate, and content must stay in place until the
// call returns, since the library gets its address as a plain number.
[[nodiscard]] tl::expected<ParsedDocument, std::string> call_parse_file(const Bridge::State& state,
                                                                        hollin_isolate_thread* thread,
                                                                        std::span<const std::uint8_t> content,
                                                                        std::string_view file_type) {
    // The type travels as a C string, which ends at the first nul: "Pd\0f" would arrive as "Pd",
    // so it is refused with position 2.
    if (const auto nul = file_type.find('\0'); nul != std::string_view::npos)
        return tl::unexpected("Invalid file_type: nul byte found in provided data at position: " +
                              std::to_string(nul));
    // The length travels as 32 signed bits: a larger document would reach the library cut short.
    if (content.size() > kLargestDocument)
        return tl::unexpected("Document too large for the parser: " + std::to_string(content.size()) +
                              " bytes");
    // A string_view need not end in a nul, so c_str() needs this copy.
    const std::string type(file_type);
    const char* answer = state.api.parse_file(
        thread, static_cast<std::int64_t>(reinterpret_cast<std::uintptr_t>(content.data())),
        static_cast<std::int32_t>(content.size()), type.c_str());
    // The reason is added only if last_error was bound and gives a non-empty text.
    if (answer == nullptr) {
        std::string text = "parse_file returned null";
        const char* why = state.api.last_error != nullptr ? state.api.last_error(thread) : nullptr;
        if (why != nullptr && *why != '\0')
            text += std::string(": ") + why;
        return tl::unexpected(std::move(text));
    }
    // Building from a char pointer stops at the first nul, so bytes after it are not read as JSON.
    const std::string copy(answer);
    return read_answer(copy);
}

// The link is read with an error code instead of an exception, so an unreadable /proc gives
// nullopt and load_library can report it.
std::optional<std::filesystem::path> program_directory() {
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || !exe.has_parent_path())
        return std::nullopt;
    return exe.parent_path();
}

// Leaves out as it was when the symbol is absent. dlsym knows nothing of signatures, so the type
// of the field passed in must match the library's function.
template <class F>
bool bind(void* handle, const char* name, F& out) {
    void* symbol = dlsym(handle, name);
    if (symbol == nullptr)
        return false;
    out = reinterpret_cast<F>(symbol);
    return true;
}

// HOLLIN_LIB when set and valid UTF-8, else the program's own directory, where libhollin.so is installed
// beside it. The library stays loaded for the life of the process.
[[nodiscard]] tl::expected<HollinApi, std::string> load_library() {
    std::filesystem::path dir;
    const char* env = std::getenv("HOLLIN_LIB");
    if (env != nullptr && common::text::is_valid_utf8(env)) {
        dir = env;
    } else if (auto own = program_directory()) {
        dir = std::move(*own);
    } else {
        return tl::unexpected(std::string("Failed to load libhollin: the program's directory is unknown"));
    }
    const std::string path = (dir / "libhollin.so").string();
    // RTLD_NOW makes an unresolved function fail here, with a message, and not in the middle of a
    // later parse. RTLD_LOCAL keeps the library's symbols out of the lookup for libraries loaded
    // afterwards.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* why = dlerror();
        return tl::unexpected("Failed to load libhollin: " + std::string(why != nullptr ? why : path));
    }
    HollinApi api;
    // The first missing symbol ends the chain, so dlerror still describes that one.
    if (!bind(handle, "graal_create_isolate", api.create_isolate) ||
        !bind(handle, "graal_attach_thread", api.attach_thread) ||
        !bind(handle, "graal_detach_thread", api.detach_thread) ||
        !bind(handle, "parse_file", api.parse_file)) {
        const char* why = dlerror();
        return tl::unexpected("Failed to load libhollin: " +
                              std::string(why != nullptr ? why : "missing symbol"));
    }
    // Builds of the library without it answer NULL without a reason.
    (void)bind(handle, "hollin_last_error", api.last_error);
    return api;
}

// Attaches before the input is checked, so a set-up error takes precedence over one in the
// arguments, and a refused document may still have created the isolate.
[[nodiscard]] tl::expected<ParsedDocument, std::string> parse_on(const std::shared_ptr<Bridge::State>& state,
                                                                 std::span<const std::uint8_t> content,
                                                                 std::string_view file_type) {
    auto thread = attach_parser_thread(state);
    if (!thread)
        return tl::unexpected(std::move(thread.error()));
    return call_parse_file(*state, *thread, content, file_type);
}

}  // namespace

// The table is copied into load, so a ready-made one takes the same set-up path as a loaded
// library. No isolate is created before the first parse.
Bridge::Bridge(HollinApi api) : state_(std::make_shared<State>()) {
    state_->load = [api]() -> tl::expected<HollinApi, std::string> { return api; };
}

tl::expected<ParsedDocument, std::string> Bridge::parse(std::span<const std::uint8_t> content,
                                                        std::string_view file_type) {
    return parse_on(state_, content, file_type);
}

// One state serves the whole process. Concurrent first callers wait for the static's initialiser
// and get the same state; the library is loaded later, under its once, so a failed load is also
// remembered for the whole process.
tl::expected<ParsedDocument, std::string> parse_with_thread(std::span<const std::uint8_t> content,
                                                            std::string_view file_type) {
    // Never destroyed: threads that end during exit still detach through it.
    static const auto* process_state = [] {
        auto* state = new std::shared_ptr<Bridge::State>(std::make_shared<Bridge::State>());
        (*state)->load = load_library;
        return state;
    }();
    return parse_on(*process_state, content, file_type);
}

}  // namespace hollin_sys
