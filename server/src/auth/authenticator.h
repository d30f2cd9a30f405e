#pragma once

#include "auth/loginthrottle.h"
#include "base/logfn.h"
#include "store/accountstore.h"

#include <array>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

namespace quillo::server {

class TeamView;

struct LoginSettings {
    // Failed logins allowed per client address, and per account from one
    // address, within the window.
    unsigned failuresAllowed = 5;
    // Failed logins allowed per account within the window, in all, from the
    // addresses that never logged in to it.
    unsigned strangerFailures = 30;
    std::chrono::seconds failureWindow{60};
    // Keys the failure counts keep, at most.
    std::size_t throttleKeys = 100000;
    // Accepted credentials remembered, at most.
    std::size_t rememberedLogins = 10000;
    // (account, address) pairs remembered as having logged in, at most.
    std::size_t knownLogins = 10000;
    // Logins waiting for their password check at once, at most: as many
    // again from the addresses that logged in to their account before.
    unsigned maxWaitingLogins = 200;
    // How often the store is asked whether the accounts changed.
    std::chrono::milliseconds accountCheck{2000};
    // Where the team read with the accounts (roles, private rooms, mutes) is
    // published at each change (borrowed); null: nowhere.
    TeamView *team = nullptr;
};

// Checks HTTP Basic credentials against the accounts.
//
// A password check costs tens of milliseconds by design, so it runs on a
// thread of its own (the "login checker"), never on a request thread: the
// request's connection waits, suspended, and is answered from the check's
// outcome. Credentials once accepted are remembered, under a keyed hash of
// the whole Authorization header (so neither the header nor the password is
// kept), in a bounded table: a poll with them is answered without a check.
// The checker serves the logins of addresses that logged in to their
// account before first, then the others in turn by address, so that no one
// source fills its queue.
//
// The checker thread also reads the accounts' version from the store every
// `accountCheck`, and on a change reads every account again and forgets the
// remembered logins of the accounts that changed (removed, or given a new
// password), and only theirs: such an account stops working within that
// time, on every server of a shared database, and the others do not notice.
// The accounts that changed are told to the listener (see
// onAccountsChanged()).
//
// An unknown account is checked against a dummy hash of the same cost, so
// that it gets the same reply as a wrong password, in the same time.
// Failed logins are counted per client address, per (account, address),
// and per account from the addresses that never logged in to it. The
// (account, address) pairs that logged in are remembered, in a bounded
// table; such a pair is refused for its own failures only, so that no
// stranger, from anywhere, shuts a member out. Any other pair is refused
// once its address, the pair, or the strangers' guesses at the account went
// past their bound. A refused pair is refused whatever it sends, remembered
// credentials too, so that no reply tells a right guess from a wrong one.
class Authenticator {
public:
    using Clock = std::chrono::steady_clock;

    // Reads the accounts and starts the checker thread. Throws StoreError.
    Authenticator(std::unique_ptr<AccountStore> store, LoginSettings settings, LogFn log);
    ~Authenticator();
    Authenticator(const Authenticator &) = delete;
    Authenticator &operator=(const Authenticator &) = delete;

    enum class Verdict {
        Accepted,    // `account` is the account's name
        Missing,     // no Basic credentials at all: ask for them
        Refused,     // unknown account or wrong password
        Throttled,   // too many failures: try again after `retryAfter`
        MustCheck,   // only from quickCheck(): submit() it
        Busy,        // too many logins waiting, or stopping
    };
    struct Outcome {
        Verdict verdict = Verdict::Missing;
        std::string account;
        std::chrono::seconds retryAfter{0};
    };

    // Remembered credentials, on the request's thread: Accepted, or
    // Throttled while their account is refused to `clientAddress`; nullopt
    // when not remembered.
    [[nodiscard]] std::optional<Outcome> remembered(std::string_view authorization, std::string_view clientAddress);
    // For credentials not remembered, what can be told without a password
    // check: none at all, or a throttled account or address; else MustCheck.
    [[nodiscard]] Outcome quickCheck(std::string_view authorization, std::string_view clientAddress);

    // Queues a password check; `done` is called with its outcome on the
    // checker thread. False when as many logins wait already as allowed
    // (then `done` is not called).
    using Done = std::function<void(const Outcome &)>;
    [[nodiscard]] bool submit(std::string authorization, std::string clientAddress, Done done);

    // Answers every waiting check with Busy and ends the thread.
    void stop();

    // Called on the checker thread with the names of the accounts removed
    // or given a new password, once their remembered logins are forgotten.
    // Null: nobody listens. Returns once no call to the previous one runs.
    using ChangeListener = std::function<void(const std::vector<std::string> &accounts)>;
    void onAccountsChanged(ChangeListener listener);

private:
    using Digest = std::array<unsigned char, 32>;
    struct DigestHash {
        std::size_t operator()(const Digest &digest) const;
    };
    struct Job {
        std::string authorization;
        std::string clientAddress;
        Done done;
    };

    [[nodiscard]] Digest digestOf(std::string_view authorization) const;
    [[nodiscard]] static std::string accountKey(std::string_view account);
    [[nodiscard]] static std::string pairKey(std::string_view account, std::string_view clientAddress);
    [[nodiscard]] bool known(const std::string &pair);
    void rememberPair(const std::string &pair);
    [[nodiscard]] std::optional<std::chrono::seconds> refusedFor(std::string_view account,
                                                                 std::string_view clientAddress, bool known);
    [[nodiscard]] std::optional<Job> nextJob();
    void run();
    void refreshAccounts();
    Outcome check(const Job &job);

    std::unique_ptr<AccountStore> store_;
    const LoginSettings settings_;
    const LogFn log_;
    std::array<unsigned char, 32> key_{};
    std::string dummyHash_;
    // Failures per client address, per (account, address), and per account
    // from the addresses not known for it.
    LoginThrottle addressThrottle_;
    LoginThrottle pairThrottle_;
    LoginThrottle strangerThrottle_;

    // The checker thread's own.
    std::unordered_map<std::string, std::string> hashes_;
    long long version_ = 0;
    bool storeLost_ = false;

    std::shared_mutex rememberedMutex_;
    std::unordered_map<Digest, std::string, DigestHash> remembered_;

    // The (account, address) pairs that logged in, each with when it last
    // did (a count of logins), so that the longest unused goes first.
    std::shared_mutex knownMutex_;
    std::unordered_map<std::string, unsigned long long> known_;
    unsigned long long loginCount_ = 0;

    std::mutex listenerMutex_;
    ChangeListener listener_;

    // Checks of known pairs, first come first served; the others queued per
    // address, the addresses served in turn.
    std::mutex queueMutex_;
    std::condition_variable queueChanged_;
    std::deque<Job> knownQueue_;
    std::unordered_map<std::string, std::deque<Job>> strangerQueues_;
    std::deque<std::string> strangerTurns_;
    std::size_t strangersWaiting_ = 0;
    bool stopping_ = false;
    std::thread thread_;
};

} // namespace quillo::server
