// zorv_rewrite --tls-ca as a user runs it: curl trusts the CA it made and gets the HTTPS page
// rewritten with its length right, in both TLS versions.
#include "tls_fixture.h"

namespace {

using namespace tlstest;

// What a shell command writes to its standard output.
std::string runCommand(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p) return out;
    char buffer[4096];
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, p)) > 0;) out.append(buffer, n);
    pclose(p);
    return out;
}

// Reads `fd` of `program` until `text` is in what was read, or the bound passed.
bool readUntil(Program& program, int fd, const std::string& text) {
    std::string seen;
    auto deadline = deadlineIn(LIMIT_MS);
    while (seen.find(text) == std::string::npos && Clock::now() < deadline) {
        std::string more = program.read(fd, 1);
        if (more.empty()) return false;
        seen += more;
    }
    return seen.find(text) != std::string::npos;
}

TEST(RewriteProgram, RewritesInsideHttpsWithTheLengthKeptRight) {
    ASSERT_TRUE(Certificates::get().ok());
    TlsServer server("good", TlsServer::http("hello world, the world says hello"));
    Installation installation("");
    std::vector<uint16_t> bound;
    ASSERT_TRUE(installation.startByHand("zorvnettls", tcpPair(0, server.port()), &bound));
    TempFolder folder;
    const std::string ca = folder / "ca";
    Program filter({ZORV_REWRITE_BINARY, "--tls-ca=" + ca, "--upstream-ca=" + Certificates::get().ca(), "zorvnettls",
                    "world", "zorvapi"});
    ASSERT_TRUE(readUntil(filter, filter.out, "filtering through zorvnettls"));
    struct stat st {};
    ASSERT_EQ(stat((ca + "/ca-key.pem").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    for (const char* version : {"--tlsv1.2 --tls-max 1.2", "--tlsv1.3"}) {
        SCOPED_TRACE(version);
        const std::string port = std::to_string(bound[0]);
        const std::string body = folder / "body";
        const std::string command = std::string("curl -sS --max-time 10 ") + version + " --cacert " + ca +
                                    "/ca.pem --resolve test.example:" + port + ":127.0.0.1 -o " + body +
                                    " -w '%{size_download} %{http_version}' https://test.example:" + port + "/";
        FILE* curl = popen(command.c_str(), "r");
        ASSERT_NE(curl, nullptr);
        char said[64] = "";
        size_t n = fread(said, 1, sizeof said - 1, curl);
        said[n] = 0;
        EXPECT_EQ(pclose(curl), 0) << "curl failed: " << said;
        EXPECT_EQ(readFile(body), "hello zorvapi, the zorvapi says hello");
        EXPECT_STREQ(said, "37 1.1") << "the whole body, by the rewritten Content-Length";
    }
    EXPECT_EQ(filter.stop(), 0);
}

// nghttpd serves h2 only: the client gets h2 from the server through the component, and the
// rewrite filter passes HTTP/2 frames on unchanged.
TEST(RewriteProgram, Http2FromNghttpdPassesUnchanged) {
    ASSERT_TRUE(Certificates::get().ok());
    TempFolder folder;
    std::filesystem::create_directory(folder / "htdocs");
    std::ofstream(folder / "htdocs/index.html") << "hello world over h2";
    Program nghttpd({"/usr/sbin/nghttpd", "-a", "127.0.0.1", "-d", folder / "htdocs", "0",
                     Certificates::get().key("good"), Certificates::get().certificate("good")});
    // It binds a port the kernel chose and does not say which: its listening socket says.
    uint16_t upstream = 0;
    ASSERT_TRUE(eventually([&] {
        std::string line = runCommand("ss -ltnpH 'sport > :0' | grep 'pid=" + std::to_string(nghttpd.pid()) + ",'");
        size_t colon = line.find("127.0.0.1:");
        if (colon == std::string::npos) return false;
        upstream = uint16_t(std::strtoul(line.c_str() + colon + 10, nullptr, 10));
        return upstream != 0;
    }));
    Installation installation("");
    std::vector<uint16_t> bound;
    ASSERT_TRUE(installation.startByHand("zorvneth2", tcpPair(0, upstream), &bound));
    Program filter({ZORV_REWRITE_BINARY, "--tls-ca=" + (folder / "ca"), "--upstream-ca=" + Certificates::get().ca(),
                    "zorvneth2", "world", "zorvapi"});
    ASSERT_TRUE(readUntil(filter, filter.out, "filtering through zorvneth2"));
    const std::string port = std::to_string(bound[0]);
    const std::string said = runCommand("curl -sS --max-time 10 --http2 --cacert " + (folder / "ca") +
                                        "/ca.pem --resolve test.example:" + port + ":127.0.0.1 -w ' %{http_version}' https://test.example:" +
                                        port + "/index.html");
    EXPECT_EQ(said, "hello world over h2 2");
    EXPECT_EQ(filter.stop(), 0);
}

}  // namespace

namespace {

// The capture carries the client's ciphertext and the secrets: tshark shows the HTTP inside
// with no key file of its own, and the plaintext is not in the file as such.
TEST(DumpProgram, CaptureWithTlsSecretsShowsHttpToTshark) {
    ASSERT_TRUE(Certificates::get().ok());
    TlsServer server("good", TlsServer::http("captured body"));
    Installation installation("");
    std::vector<uint16_t> bound;
    ASSERT_TRUE(installation.startByHand("zorvnetdump", tcpPair(0, server.port()), &bound));
    TempFolder folder;
    const std::string ca = folder / "ca", capture = folder / "tls.pcapng";
    {
        Program dump({ZORVDUMP_BINARY, "-w", capture, "--tls-ca=" + ca, "--upstream-ca=" + Certificates::get().ca(),
                      "zorvnetdump"});
        ASSERT_TRUE(readUntil(dump, dump.err, "filtering through zorvnetdump"));
        const std::string port = std::to_string(bound[0]);
        EXPECT_EQ(runCommand("curl -sS --max-time 10 --cacert " + ca + "/ca.pem --resolve test.example:" + port +
                            ":127.0.0.1 https://test.example:" + port + "/"),
                  "captured body");
        EXPECT_EQ(dump.stop(), 0);
    }
    const std::string file = readFile(capture);
    EXPECT_EQ(file.find("captured body"), std::string::npos) << "the capture holds ciphertext";
    EXPECT_NE(file.find("CLIENT_TRAFFIC_SECRET_0"), std::string::npos) << "and the secrets";
    // zorvnet's pairs use kernel-chosen ports: tshark is told that the server's port is TLS (on
    // 443 it knows); no key file is given.
    const std::string shown = runCommand("tshark -r " + capture + " -d tcp.port==" + std::to_string(server.port()) +
                                        ",tls -Y http -T fields -e http.request.method -e http.response.code 2>&1");
    EXPECT_NE(shown.find("GET"), std::string::npos) << shown;
    EXPECT_NE(shown.find("200"), std::string::npos) << shown;
}

}  // namespace
