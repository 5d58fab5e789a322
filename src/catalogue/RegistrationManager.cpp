/*
 * Collects facts about the device, the account's address, the computers and sessions into JSON and
 * posts them to a web service. Each report goes through sendUpdate, which checks the user's
 * switch, wraps the payload under the install identifier and hands the body of a completed answer
 * to handleAnswer. The confirmation found there sets registrationDone_, which steers the rest:
 * while it is false, a launch or a sign-in registers the device, and the list of computers is held
 * back. jid_ is the address to report, and savedServerDetails_ holds the computers last compared
 * in this run.
 */
#include "catalogue/RegistrationManager.h"

#include <ctime>

#include "catalogue/Device.h"
#include "catalogue/HttpsRequest.h"
#include "catalogue/QLCrypt.h"
#include "platform/UserDefaults.h"
#include "platform/Utf8.h"

namespace ql {

namespace {

using json = nlohmann::json;

// Letters, marks and digits of any script. Outside ASCII the Latin-1 and general
// punctuation and symbol blocks, spaces, and emoji count as neither.
bool isLetterOrDigit(char32_t c) {
    if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    // The ordinal signs, the superscript digits, the micro sign and the fractions count; the other
    // signs below 0xC0 do not.
    if (c < 0xC0) return c == 0xAA || c == 0xB2 || c == 0xB3 || c == 0xB5 || c == 0xB9 || c == 0xBA ||
                         (c >= 0xBC && c <= 0xBE);
    // The multiplication and division signs sit in the middle of the accented letters.
    if (c == 0xD7 || c == 0xF7) return false;
    if (c >= 0x2000 && c <= 0x2BFF) return false;  // punctuation, arrows, symbols, shapes
    if (c >= 0x3000 && c <= 0x303F) return c == 0x3005 || c == 0x3006 || c == 0x3007;  // CJK punctuation
    if (c >= 0xFE10 && c <= 0xFE6F) return false;  // vertical and small forms
    if (c >= 0xFF00 && c <= 0xFF0F) return false;  // full-width punctuation
    if (c >= 0xFFF0 && c <= 0xFFFF) return false;  // specials, the replacement character
    if (c >= 0x1F000 && c <= 0x1FAFF) return false;  // emoji and pictographs
    return true;
}

// strftime returns 0 when the text does not fit the buffer, so an overlong result comes back as an
// empty string.
std::string localTime(const char* format) {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[64];
    size_t n = std::strftime(buf, sizeof buf, format, &tm);
    return std::string(buf, n);
}

// The JSON form of a property-list value (texts, numbers, flags, lists and dictionaries;
// anything else is null).
json toJson(const Value& v) {
    if (v.isDict()) {
        json out = json::object();
        for (const auto& [k, item] : v.dict()) out[k] = toJson(item);
        return out;
    }
    if (v.isArray()) {
        json out = json::array();
        for (const auto& item : v.array()) out.push_back(toJson(item));
        return out;
    }
    if (v.isString()) return v.asString();
    if (v.isBool()) return v.asBool();
    if (v.isInteger()) return v.asInt();
    if (v.isReal()) return v.asDouble();
    return nullptr;
}

}  // namespace

// The instance is deliberately held by pointer and not destroyed at exit, so its observer and the
// callbacks of running requests keep a valid object.
RegistrationManager& RegistrationManager::sharedRegistrationManager() {
    static RegistrationManager* instance = new RegistrationManager(
        UserDefaults::standard(), ServerManager::sharedManager(), JingleServerManager::sharedJingleServerManager());
    return *instance;
}

RegistrationManager::RegistrationManager(UserDefaults& defaults, ServerManager& sm,
                                         std::shared_ptr<JingleServerManager> account)
    : defaults_(defaults), sm_(sm), account_(std::move(account)), alive_(std::make_shared<bool>(true)) {
    if (!account_) account_ = JingleServerManager::sharedJingleServerManager();
    jid_ = account_->username();
    NotificationCenter::defaultCenter().addObserver(this, kJingleLoginStateChangeNotification,
                                                    [this](const Notification& n) { jingleLoginStateChange(n); });
}

// Answers may still arrive after this. Their callbacks hold only a weak reference to alive_ and
// give up when it is gone or false, before they touch a member.
RegistrationManager::~RegistrationManager() {
    *alive_ = false;
    NotificationCenter::defaultCenter().removeObserver(this);
}

bool RegistrationManager::isEnabled() const { return defaults_.boolForKey(kUsageReportingEnabledKey); }

void RegistrationManager::setEnabled(bool on) {
    // Setting the value it already has must not start another registration.
    if (on == isEnabled()) return;
    defaults_.setObject(kUsageReportingEnabledKey, on);
    defaults_.synchronize();
    if (on) applicationLaunched();
}

// Trailing slashes are cut because the paths of pathForType begin with one.
std::string RegistrationManager::serviceURL() const {
    std::string base = defaults_.stringForKey(kUsageReportingURLKey);
    if (base.empty()) base = kDefaultUsageReportingURL;
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base;
}

void RegistrationManager::applicationLaunched() {
    updateInProgress_ = false;
    registrationDone_ = false;
    Value stored = defaults_.objectForKey(kRegistrationCompleteKey);
    if (!stored.isNull()) registrationDone_ = stored.asBool();
    if (!registrationDone_) registerUserDevice();
}

// The address is left out when jid_ is empty. The computers follow only if registrationDone_ is
// already true; otherwise the last call returns at once.
void RegistrationManager::registerUserDevice() {
    json payload = json::object();
    if (!jid_.empty()) payload["email"] = jid_;
    payload["device_name"] = deviceUserVisibleName();
    payload["device_model"] = deviceModelName();
    payload["ios_version"] = operatingSystemVersion();
    sendUpdate(payload, "user");
    updateServerDetailsWithSyncEnabled(true);
}

void RegistrationManager::setServerDetailsIn(json& target, const ServerManager::List& list,
                                             const std::string& connectionType) {
    for (const auto& s : list) {
        if (!s || s->name().empty()) continue;
        // The JSON-safe name is the key, so names that differ only in replaced characters share
        // one member: "My Mac" and "My-Mac" both become "My-Mac", and the later record wins.
        target[getJsonSafeVal(s->name())] = {
            {"os", s->computerTypeFriendlyName()},
            {"protocol", s->isRDP() ? "RDP" : "VNC"},
            {"connectionType", connectionType},
        };
    }
}

void RegistrationManager::updateServerDetailsWithSyncEnabled(bool sync) {
    // The cheap conditions first: counting the computers waits for the catalogue to be read,
    // which at launch (the device's first report) would hold up the window.
    if (!registrationDone_ || updateInProgress_ || !isEnabled()) return;
    if (sm_.numberOfSavedServers() == 0) return;
    // Guards against a nested call while the lists are being read; each way out after this line
    // has to reset it.
    updateInProgress_ = true;
    json computers = json::object();
    {
        // The lock covers only the reading of this list and is released before anything is sent.
        std::lock_guard<std::recursive_mutex> lock(sm_.jingleServerListLock());
        setServerDetailsIn(computers, sm_.jingleServerList(), "jingle");
    }
    setServerDetailsIn(computers, sm_.bonjourServerList(), "discovered");
    setServerDetailsIn(computers, sm_.manualServerList(), "manual");
    // The new state is stored before sending and whatever the answer is, so the same computers are
    // not sent twice in one run. With sync off it is stored too, and a later call with equal
    // computers sends nothing.
    if (computers != savedServerDetails_) {
        savedServerDetails_ = computers;
        if (sync) sendUpdate(json{{"computers", computers}}, "user");
    }
    updateInProgress_ = false;
}

void RegistrationManager::updateUserEmail() { sendUpdate(json{{"email", jid_}}, "email"); }

void RegistrationManager::markUserAsRegistered(bool registered) {
    registrationDone_ = registered;
    defaults_.setObject(kRegistrationCompleteKey, registered);
    defaults_.synchronize();
}

void RegistrationManager::jingleLoginStateChange(const Notification&) {
    if (account_->loginState() != 1) return;
    if (!registrationDone_) {
        registerUserDevice();
    } else if (account_->username() != jid_) {
        // jid_ has to change first, because updateUserEmail reads it.
        jid_ = account_->username();
        updateUserEmail();
    }
}

std::string RegistrationManager::pathForType(const std::string& type) {
    if (type == "user") return "/updateUserDetails";
    if (type == "email") return "/updateEmail";
    return "/updateConnectionDetails";
}

// The body has the form {"<uuid>": payload, "uuid": "<uuid>"}, where the second member tells the
// service which key holds the payload.
void RegistrationManager::sendUpdate(const json& payload, const std::string& type) {
    if (!isEnabled()) return;
    std::string uuid = UUIDMigration::getApplicationUUID(defaults_);
    json envelope = json::object();
    envelope[uuid] = payload;
    envelope["uuid"] = uuid;
    std::string body;
    try {
        // Texts that are not UTF-8 make the envelope invalid: nothing is sent.
        body = envelope.dump();
    } catch (const json::exception&) {
        return;
    }
    HttpsRequest request;
    request.url = serviceURL() + pathForType(type);
    request.method = "POST";
    // The length is taken here, before the body is moved into the request on the next statement.
    request.headers = {"Accept: application/json", "Content-Type: application/json",
                       "Content-Length: " + std::to_string(body.size())};
    request.body = std::move(body);
    request.timeoutSeconds = 10;
    request.followRedirects = true;
    // Counted before the request starts, so that the callback's decrement cannot come first.
    ++pending_;
    std::weak_ptr<bool> alive = alive_;
    sendHttpsRequest(std::move(request), [this, alive](const HttpsResponse& response) {
        auto a = alive.lock();
        if (!a || !*a) return;
        --pending_;
        if (response.completed) handleAnswer(response.body);
    });
}

// The answer must match exactly; a body with even a trailing line break does not register the
// device.
void RegistrationManager::handleAnswer(const std::string& body) {
    if (body == kRegisteredAnswer && !registrationDone_) markUserAsRegistered(true);
}

void RegistrationManager::reportConnection(const std::string& type, const std::string& serverName) {
    sendUpdate(json{{"connections", {{"type", type}, {"time", localTime("%m/%d/%Y %H:%M:%S")}}},
                    {"serverName", getJsonSafeVal(serverName)}},
               "connections");
}

void RegistrationManager::sendSessionUpdate(const Value& report, const std::string& type) {
    json payload = toJson(report);
    // Only a dictionary can be a payload; a report of another kind is dropped.
    if (!payload.is_object()) return;
    if (payload.contains("serverName") && payload["serverName"].is_string())
        payload["serverName"] = getJsonSafeVal(payload["serverName"].get<std::string>());
    sendUpdate(payload, type);
}

// Works on decoded characters, not bytes, so a letter of several bytes stays whole: "Büro 2"
// becomes "Büro-2".
std::string RegistrationManager::getJsonSafeVal(const std::string& text) {
    std::string out;
    for (char32_t c : decodeUtf8(text)) {
        if (isLetterOrDigit(c))
            appendUtf8(out, c);
        else
            out += '-';
    }
    return out;
}

}  // namespace ql
