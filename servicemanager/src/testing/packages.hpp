// Test packages: gzip-compressed tar archives written by python3's tarfile (hostile entries included),
// and fake service programs that record how they were started.
#pragma once

#include <test_support/run_program.hpp>
#include <test_support/temp_dir.hpp>

#include <vastrel/vastrel.hpp>

#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace service_manager::testing {

struct Entry {
    std::string path;
    std::string data;  // file content, or the link target
    unsigned mode = 0644;
    std::string type = "file";  // "file", "dir", "symlink"
};

inline std::string read_all(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline std::string sha256_hex(std::string_view bytes) {
    return *vastrel::sha256_hasher(
        vastrel::Bytes(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// The bytes of a tar.gz holding ENTRIES in order.
inline std::string make_tar_gz(const std::vector<Entry>& entries) {
    test_support::TempDir dir("svc-tar-");
    nlohmann::json spec = nlohmann::json::array();
    for (const auto& e : entries)
        spec.push_back({{"path", e.path}, {"data", e.data}, {"mode", e.mode}, {"type", e.type}});
    const auto out = dir / "out.tar.gz";
    const std::string script = R"(
import io, json, sys, tarfile
spec = json.load(sys.stdin)
with tarfile.open(sys.argv[1], "w:gz") as tar:
    for e in spec:
        info = tarfile.TarInfo(e["path"])
        info.mode = e["mode"]
        data = e["data"].encode("latin-1")
        if e["type"] == "dir":
            info.type = tarfile.DIRTYPE
            tar.addfile(info)
        elif e["type"] == "symlink":
            info.type = tarfile.SYMTYPE
            info.linkname = e["data"]
            tar.addfile(info)
        else:
            info.size = len(data)
            tar.addfile(info, io.BytesIO(data))
)";
    test_support::ProgramRun run("/usr/bin/python3", {"-c", script, out.string()});
    run.stdin_text = spec.dump();
    auto result = test_support::run_program(run);
    if (!result || result->exit_code != 0)
        throw std::runtime_error("python3 tarfile failed: " + (result ? result->err : result.error()));
    return read_all(out);
}

// A fake service: writes argv, cwd and the environment as JSON to its "record" file beside it (or
// FAKE_RECORD), prints a line on each output, listens on --port when given, ignores SIGTERM when
// FAKE_IGNORE_TERM is in the file name, and starts a sleeping child that ignores SIGTERM too.
inline std::string fake_service_script(bool ignore_term, bool with_child) {
    std::string s = R"(#!/usr/bin/python3
import json, os, signal, socket, subprocess, sys, time
here = os.path.dirname(os.path.abspath(__file__))
record = os.environ.get("FAKE_RECORD", os.path.join(here, os.path.basename(__file__) + ".record.json"))
print("fake service starting", flush=True)
print("fake service stderr line", file=sys.stderr, flush=True)
)";
    if (ignore_term)
        s += "signal.signal(signal.SIGTERM, signal.SIG_IGN)\n";
    if (with_child)
        s +=
            R"PY(child = subprocess.Popen(["/usr/bin/python3", "-c", "import signal,time; signal.signal(signal.SIGTERM, signal.SIG_IGN); time.sleep(600)"])
)PY";
    s += R"(info = {"argv": sys.argv, "cwd": os.getcwd(), "env": dict(os.environ), "pid": os.getpid()}
)";
    if (with_child)
        s += "info[\"child\"] = child.pid\n";
    s += R"(sock = None
if "--port" in sys.argv:
    sock = socket.socket()
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind(("127.0.0.1", int(sys.argv[sys.argv.index("--port") + 1])))
    sock.listen()
with open(record + ".tmp", "w") as f:
    json.dump(info, f)
os.rename(record + ".tmp", record)
while True:
    time.sleep(1)
)";
    return s;
}

}  // namespace service_manager::testing
