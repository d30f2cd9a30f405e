#include "httpclient.h"
#include "serverprocess.h"
#include "tlsclient.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>

using namespace quillo::server::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// A throwaway CA and three certificates it signed (CN first, second and
// other), made once for every test here.
class Certificates {
public:
    Certificates()
    {
        const std::string command = "bash '" QUILLO_TESTCERTS_SCRIPT "' '" + folder_.path().string() +
                                    "' first second other";
        if (std::system(command.c_str()) != 0)
            throw std::runtime_error("cannot make test certificates (is openssl installed?)");
    }
    [[nodiscard]] fs::path file(const std::string &name) const { return folder_.path() / name; }
    [[nodiscard]] fs::path ca() const { return file("ca.pem"); }

private:
    TempFolder folder_;
};

class Tls : public ::testing::Test {
protected:
    static void SetUpTestSuite() { certificates = std::make_unique<Certificates>(); }
    static void TearDownTestSuite() { certificates.reset(); }

    static std::vector<std::string> serve(const fs::path &cert, const fs::path &key)
    {
        return {"--tls-cert", cert.string(), "--tls-key", key.string()};
    }
    static std::vector<std::string> serve(const std::string &name)
    {
        return serve(certificates->file(name + ".pem"), certificates->file(name + ".key"));
    }
    static TlsClientSettings trusting() { return {"NORMAL", certificates->ca(), "localhost", ""}; }

    // Waits until the server's log holds `text`.
    static bool logged(const ServerProcess &server, const std::string &text)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            if (server.errors().find(text) != std::string::npos)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    static inline std::unique_ptr<Certificates> certificates;
    TempFolder data;
};

TEST_F(Tls, ChatsOverHttpsWithATrustedCertificate)
{
    ServerProcess server(data.path(), serve("first"));
    EXPECT_NE(server.errors().find("serving https with the certificate CN=first, valid until"), std::string::npos)
        << server.errors();

    // One kept-alive connection carries the whole chat.
    TlsClient client(server.port(), trusting());
    EXPECT_EQ(client.protocol(), "TLS1.3");
    EXPECT_EQ(client.peerCommonName(), "first");
    EXPECT_EQ(client.get("/rooms.txt?random=1").body, "lobby\r\n");
    const auto created = client.get("/newroom.php?pass=vasko&name=garden");
    EXPECT_EQ(created.status, 200);
    EXPECT_EQ(created.body, "Room garden created.");
    EXPECT_EQ(client.get("/talk.php?room=garden&text=%3CGuest%31%3E+over+tls").status, 200);
    EXPECT_EQ(client.get("/garden.txt?random=2").body, "<Guest1> over tls\r\n");
    EXPECT_EQ(client.get("/rooms.txt?random=3").body, "lobby\r\ngarden\r\n");

    // Plain http on the https port gets no reply, only a TLS alert.
    const std::string plain = exchange(server.port(), "GET /rooms.txt HTTP/1.1\r\nHost: a\r\n\r\n", 5s);
    EXPECT_EQ(parseReply(plain).status, 0);
    EXPECT_EQ(plain, std::string("\x15\x03\x03\x00\x02\x02\x28", 7));

    // The page asks the browser to come back over TLS only.
    const HttpReply page = client.get("/");
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.headers.at("strict-transport-security"), "max-age=31536000");
    EXPECT_EQ(client.get("/rooms.txt?random=5").headers.count("strict-transport-security"), 0u);
}

// Over TLS too, every request is answered at once whatever its size: near
// the end of a connection's memory the library once closed without a reply,
// or held the connection silent for 10 s.
TEST_F(Tls, EveryRequestIsAnsweredAtOnceWhateverItsSize)
{
    ServerProcess server(data.path(), serve("first"));
    const struct {
        std::size_t target;
        int status;
    } rows[] = {{48000, 200}, {57344, 200}, {57345, 414}, {65100, 414}, {65200, 414}, {65500, 414}, {70000, 414}};
    for (const auto &row : rows) {
        SCOPED_TRACE(row.target);
        TlsClient client(server.port(), trusting());
        const std::string start = "/lobby.txt?x=";
        const auto sent = std::chrono::steady_clock::now();
        const HttpReply reply = client.get(start + std::string(row.target - start.size(), 'a'));
        EXPECT_EQ(reply.status, row.status);
        EXPECT_LT(std::chrono::steady_clock::now() - sent, 1s);
    }
}

// A client that polls every few seconds resumes its session from the
// server's ticket instead of paying a full handshake, under both protocols.
TEST_F(Tls, ReconnectingClientsResumeTheirSession)
{
    ServerProcess server(data.path(), serve("first"));
    for (const char *version : {"NORMAL:-VERS-ALL:+VERS-TLS1.3", "NORMAL:-VERS-ALL:+VERS-TLS1.2"}) {
        TlsClientSettings settings = trusting();
        settings.priorities = version;
        std::string session;
        {
            TlsClient first(server.port(), settings);
            EXPECT_FALSE(first.resumed());
            EXPECT_EQ(first.get("/rooms.txt?random=1").status, 200);
            session = first.sessionData();
        }
        settings.session = session;
        TlsClient again(server.port(), settings);
        EXPECT_TRUE(again.resumed()) << version;
        EXPECT_EQ(again.get("/rooms.txt?random=2").status, 200);
    }
}

// Clients such as libcurl with OpenSSL send a key share for X25519 only: a
// server that preferred another group made each of them pay a second round
// trip (HelloRetryRequest) and SHA-384's dearer key schedule.
TEST_F(Tls, ServerPicksTheGroupClientsSendAndAes128)
{
    ServerProcess server(data.path(), serve("first"));
    TlsClientSettings settings = trusting();
    settings.priorities = "NORMAL:-VERS-ALL:+VERS-TLS1.3:-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1:"
                          "-CIPHER-ALL:+AES-256-GCM:+AES-128-GCM";
    TlsClient client(server.port(), settings);
    EXPECT_EQ(client.group(), "X25519");
    EXPECT_EQ(client.cipher(), "AES-128-GCM");
}

struct ProtocolCase {
    const char *name;
    const char *clientPriorities;
    bool accepted;
};

class TlsProtocols : public Tls, public ::testing::WithParamInterface<ProtocolCase> {};

TEST_P(TlsProtocols, OnlyModernProtocolsAndCiphersAreAccepted)
{
    ServerProcess server(data.path(), serve("first"));
    TlsClientSettings settings = trusting();
    settings.priorities = GetParam().clientPriorities;
    if (GetParam().accepted) {
        TlsClient client(server.port(), settings);
        EXPECT_EQ(client.get("/rooms.txt?random=1").status, 200);
        return;
    }
    try {
        TlsClient client(server.port(), settings);
        ADD_FAILURE() << "the server accepted " << client.protocol();
    } catch (const HandshakeFailed &e) {
        // Refused by the server, which ends the handshake with an alert (a
        // bare close left clients reporting a broken connection), not by
        // this client, which would fail before sending anything.
        EXPECT_EQ(e.code, GNUTLS_E_FATAL_ALERT_RECEIVED) << e.what();
        EXPECT_EQ(e.alert, GNUTLS_A_HANDSHAKE_FAILURE) << e.what();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, TlsProtocols,
    ::testing::Values(
        ProtocolCase{"TLS_1_3", "NORMAL:-VERS-ALL:+VERS-TLS1.3", true},
        ProtocolCase{"TLS_1_2", "NORMAL:-VERS-ALL:+VERS-TLS1.2", true},
        ProtocolCase{"TLS_1_1_refused", "NORMAL:-VERS-ALL:+VERS-TLS1.1", false},
        ProtocolCase{"TLS_1_0_refused", "NORMAL:-VERS-ALL:+VERS-TLS1.0", false},
        ProtocolCase{"TLS_1_2_with_CBC_ciphers_only_refused",
                     "NORMAL:-VERS-ALL:+VERS-TLS1.2:-CIPHER-ALL:+AES-128-CBC:+AES-256-CBC:-MAC-ALL:+SHA1:+SHA256",
                     false},
        ProtocolCase{"TLS_1_2_without_forward_secrecy_refused",
                     "NORMAL:-VERS-ALL:+VERS-TLS1.2:-KX-ALL:+RSA:+PSK", false}),
    [](const auto &info) { return std::string(info.param.name); });

struct UnusableCase {
    const char *name;
    const char *cert; // file names in the certificates' folder
    const char *key;
    int exitCode;
    const char *message;
};

class TlsUnusableFiles : public Tls, public ::testing::WithParamInterface<UnusableCase> {};

TEST_P(TlsUnusableFiles, StopTheServerWithAClearMessage)
{
    const UnusableCase &row = GetParam();
    std::vector<std::string> args{"--listen", "127.0.0.1:0", "--data", data.path().string()};
    if (*row.cert)
        args.insert(args.end(), {"--tls-cert", certificates->file(row.cert).string()});
    if (*row.key)
        args.insert(args.end(), {"--tls-key", certificates->file(row.key).string()});
    const RunResult result = runServer(args);
    EXPECT_EQ(result.exitCode, row.exitCode) << result.err;
    EXPECT_NE(result.err.find(row.message), std::string::npos) << result.err;
    EXPECT_EQ(result.out, "");
}

// A key the server's user cannot read. Root reads every file whatever its
// mode, so under root a folder in its place stands for it.
class UnreadableKey : public Tls {
protected:
    void SetUp() override
    {
        const fs::path key = certificates->file("unreadable.key");
        if (fs::exists(key))
            return;
        if (::geteuid() == 0) {
            fs::create_directory(key);
        } else {
            fs::copy_file(certificates->file("first.key"), key);
            fs::permissions(key, fs::perms::none);
        }
    }
};

TEST_F(UnreadableKey, StopsTheServer)
{
    const RunResult result = runServer({"--listen", "127.0.0.1:0", "--data", data.path().string(), "--tls-cert",
                                        certificates->file("first.pem").string(), "--tls-key",
                                        certificates->file("unreadable.key").string()});
    EXPECT_EQ(result.exitCode, 4) << result.err;
    EXPECT_NE(result.err.find("cannot read the TLS key file " + certificates->file("unreadable.key").string()),
              std::string::npos)
        << result.err;
}

INSTANTIATE_TEST_SUITE_P(
    Table, TlsUnusableFiles,
    ::testing::Values(
        UnusableCase{"missing_certificate", "absent.pem", "first.key", 4,
                     "cannot read the TLS certificate file"},
        UnusableCase{"missing_key", "first.pem", "absent.key", 4, "cannot read the TLS key file"},
        UnusableCase{"no_certificate_in_the_file", "first.key", "first.key", 4,
                     "holds no usable PEM certificate"},
        UnusableCase{"no_key_in_the_file", "first.pem", "first.pem", 4, "holds no usable PEM private key"},
        UnusableCase{"key_of_another_certificate", "first.pem", "other.key", 4, "does not belong to the certificate"},
        UnusableCase{"certificate_without_key", "first.pem", "", 2, "--tls-cert and --tls-key go together"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Tls, WarnsOfAKeyThatOthersCanRead)
{
    for (const auto &[mode, warned] : {std::pair{fs::perms::owner_read | fs::perms::owner_write, false},
                                      std::pair{fs::perms::owner_read | fs::perms::group_read, true},
                                      std::pair{fs::perms::owner_read | fs::perms::others_read, true}}) {
        const fs::path key = data.path() / "key.pem";
        fs::remove(key);
        fs::copy_file(certificates->file("first.key"), key);
        fs::permissions(key, mode);
        TempFolder serverData;
        ServerProcess server(serverData.path(), serve(certificates->file("first.pem"), key));
        const bool warning = server.errors().find("WARNING: the TLS key file " + key.string() +
                                                  " can be read by users besides its owner") != std::string::npos;
        EXPECT_EQ(warning, warned) << server.errors();
        // A readable key is still served: the warning says what to change.
        EXPECT_EQ(TlsClient(server.port(), trusting()).get("/rooms.txt?random=1").status, 200);
    }
}

// Renewals are installed by replacing the files and sending SIGHUP: new
// connections get the new certificate, a connection already open keeps
// working, and a renewal that cannot be used changes nothing.
TEST_F(Tls, SighupTakesARenewedCertificateWithoutDroppingConnections)
{
    const fs::path cert = data.path() / "cert.pem";
    const fs::path key = data.path() / "key.pem";
    const auto install = [&](const std::string &name) {
        fs::copy_file(certificates->file(name + ".pem"), cert, fs::copy_options::overwrite_existing);
        fs::copy_file(certificates->file(name + ".key"), key, fs::copy_options::overwrite_existing);
    };
    install("first");
    ServerProcess server(data.path() / "data", serve(cert, key));

    TlsClient before(server.port(), trusting());
    ASSERT_EQ(before.peerCommonName(), "first");
    EXPECT_EQ(before.get("/rooms.txt?random=1").status, 200);

    install("second");
    server.signal(SIGHUP);
    ASSERT_TRUE(logged(server, "new connections get the TLS certificate CN=second")) << server.errors();
    EXPECT_EQ(TlsClient(server.port(), trusting()).peerCommonName(), "second");
    EXPECT_EQ(before.get("/talk.php?room=lobby&text=still+here").status, 200);
    EXPECT_EQ(before.get("/lobby.txt?random=2").body, "still here\r\n");

    // A half-written renewal: the key no longer belongs to the certificate.
    fs::copy_file(certificates->file("other.key"), key, fs::copy_options::overwrite_existing);
    server.signal(SIGHUP);
    ASSERT_TRUE(logged(server, "kept the previous TLS certificate: the TLS key file")) << server.errors();
    TlsClient after(server.port(), trusting());
    EXPECT_EQ(after.peerCommonName(), "second");
    EXPECT_EQ(after.get("/rooms.txt?random=3").status, 200);
    EXPECT_EQ(before.get("/rooms.txt?random=4").status, 200);

    EXPECT_EQ(server.stop(SIGTERM), 0);
}

TEST_F(Tls, SighupWithoutTlsKeepsThePlainServerRunning)
{
    ServerProcess server(data.path());
    server.signal(SIGHUP);
    ASSERT_TRUE(logged(server, "SIGHUP: nothing to reload")) << server.errors();
    EXPECT_EQ(get(server.port(), "/rooms.txt?random=1").status, 200);
}

} // namespace
