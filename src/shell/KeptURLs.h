// Links and server lists that another quenlo handed over and that were not yet put to the
// user when the application closed: the other quenlo was told they were taken, so they are
// kept for the next start instead of being lost.
//
// They live in one small file of mode 0600 in the user's state folder, as a property list.
// A link that carries a password is not written there: it goes to the keychain (the
// desktop's keyring, or the keychain's own private file where there is none, as every
// other password of the application), and the file names only its item. A link whose
// item cannot be stored is not kept; the file remembers the computer's name, so that the
// next start can say that the link was not opened.
//
// Every file and keychain operation runs on the keychain's own thread, in order: what one
// start took is gone from the file before the next close writes it again.
#pragma once

#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ql {

class Keychain;

class KeptURLs {
public:
    // The keychain service of the items of links that carry a password.
    static constexpr const char* kKeychainService = "QuenloWaitingLink";
    // What the file may hold at most: more than that was never written by a close.
    static constexpr size_t kMaxEntries = 64;
    static constexpr size_t kMaxFileSize = 1024 * 1024;

    // `passwordLinkName` tells the links that must not be written to the file: for one that
    // carries a password, the name by which the user knows its computer; nullopt for one
    // that carries none (and for a file).
    using PasswordLinkName = std::function<std::optional<std::string>(const std::string& url)>;
    KeptURLs(std::string path, Keychain& keychain, PasswordLinkName passwordLinkName);

    const std::string& path() const { return path_; }

    // Adds `urls`, in order, to what is kept (after what the file holds already). The
    // returned future is ready (true when everything was kept safely) once the file is
    // written.
    std::shared_future<bool> keep(std::vector<std::string> urls);

    // What a start takes: the links and files in the order they came, and the names of the
    // computers whose links could not be kept.
    struct Taken {
        std::vector<std::string> urls;
        std::vector<std::string> notKept;
    };
    // Reads what was kept and calls `take` with it on the calling thread's loop (not when
    // nothing was kept). Once `take` has answered that it took them, what it was given is
    // removed from the file and the keychain; a link whose item cannot be read now stays
    // for a later start.
    void restore(std::function<bool(const Taken&)> take);

private:
    std::string path_;
    Keychain& keychain_;
    PasswordLinkName passwordLinkName_;
};

}  // namespace ql
