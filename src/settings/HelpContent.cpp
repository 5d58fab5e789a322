/*
 * Loads help topics from a property list and shows each one in a viewer screen. HelpContentManager
 * reads the list on first use, falling back to English when the language has none, and fills in
 * the device name and picture names once. The account name is filled in later, through the
 * viewer's message filter, because it can change. Viewers are kept per topic and reused, so
 * showing a topic may mean going back to a screen that is already on the navigation stack.
 */
#include "settings/HelpContent.h"

#include "catalogue/AccountServices.h"
#include "catalogue/Device.h"
#include "platform/Locale.h"
#include "platform/Paths.h"
#include "platform/Strings.h"
#include "platform/SysLog.h"
#include "platform/UserDefaults.h"
#include "platform/ui/UI.h"
#include "settings/HelpViewContainer.h"

namespace ql {

namespace {

constexpr size_t kMaxContentFileSize = 4u * 1024 * 1024;

std::string replaceAll(std::string text, const std::string& what, const std::string& with) {
    // An empty search string matches at every position, so with an empty replacement too the loop
    // below would never end.
    if (what.empty()) return text;
    size_t pos = 0;
    while ((pos = text.find(what, pos)) != std::string::npos) {
        text.replace(pos, what.size(), with);
        // Continues after the inserted text, so a replacement that contains the search string is
        // not replaced again: "a" to "aa" in "ba" gives "baa" and stops.
        pos += with.size();
    }
    return text;
}

// A language code that names a folder and nothing else.
bool isLanguageCode(const std::string& s) {
    // Letters, digits, "-" and "_" are enough for codes such as "pt-BR". A dot or slash is
    // rejected, so "../x" cannot lead the path out of the help folder.
    if (s.empty() || s.size() > 32) return false;
    for (char c : s)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_')) return false;
    return true;
}

std::optional<Value> readPlistFile(const std::string& path) {
    Bytes bytes;
    // A file larger than 4 MiB (4194304 bytes) counts as unreadable and is not parsed.
    if (!readFile(path, bytes) || bytes.size() > kMaxContentFileSize) return std::nullopt;
    return Value::fromPlist(bytes);
}

}  // namespace

std::string helpResourceDir() { return resourceDir() + "/help"; }

std::optional<Value> loadHelpResource(const std::string& fileName, const std::string& language,
                                      const std::string& fallbackLogFormat, const std::string& dir) {
    std::string base = dir.empty() ? helpResourceDir() : dir;
    std::string localized = base + "/" + language + ".lproj/" + fileName;
    // The code is checked before the path is tried. For "fr" without a file in fr.lproj, the
    // en.lproj file is used; a French file that exists but cannot be parsed gives no value, not
    // the English one.
    if (!isLanguageCode(language) || !isRegularFile(localized)) {
        sysLog(LogLevel::Info, formatString(fallbackLogFormat, {language}));
        localized = base + "/en.lproj/" + fileName;
    }
    auto value = readPlistFile(localized);
    if (!value) sysLog(LogLevel::Error, "The help file " + localized + " could not be read; it shows nothing");
    return value;
}

TabBarController* rootTabBarController() {
    Window* w = Application::shared().keyWindow();
    if (!w) {
        // Without a key window, the last normal-level window that has a root controller is taken.
        for (auto& win : Application::shared().windows())
            if (win->windowLevel() == WindowLevel::Normal && win->rootViewController()) w = win.get();
    }
    return w ? dynamic_cast<TabBarController*>(w->rootViewController().get()) : nullptr;
}

NavigationController* selectedTabNavigationController() {
    TabBarController* tabs = rootTabBarController();
    return tabs ? dynamic_cast<NavigationController*>(tabs->selectedViewController()) : nullptr;
}

// ---------------------------------------------------------------- manager

HelpContentManager::HelpContentManager() : HelpContentManager(preferredLanguages().front(), helpResourceDir()) {}

HelpContentManager::HelpContentManager(std::string language, std::string dir)
    : language_(std::move(language)), dir_(std::move(dir)) {}

HelpContentManager::~HelpContentManager() = default;

std::string HelpContentManager::fillDevice(const std::string& text) {
    return replaceAll(text, "IOSDEVICE", genericModelName());
}

std::string HelpContentManager::fillAccount(const std::string& text) {
    // Looked up at each call, so the text follows a change of account; a placeholder stands in
    // while there is no user name.
    std::string user = JingleServerManager::sharedJingleServerManager()->username();
    return replaceAll(text, "GMAILID", user.empty() ? L("YOUR_GMAIL_ID") : user);
}

void HelpContentManager::load() {
    if (loaded_) return;
    // Set before reading, so a failed load is not tried again: the manager then has no topics for
    // the rest of its life.
    loaded_ = true;
    auto content = loadHelpResource(kContentFile, language_, "Loading %@ failed, loading english dict as fallback", dir_);
    if (!content) return;
    if (!content->isDict()) {
        sysLog(LogLevel::Error, "The help content is not a list of topics; it shows nothing");
        return;
    }
    for (const auto& [key, list] : content->dict()) {
        Value::Array pages;
        int i = 0;
        for (const auto& p : list.array()) {
            // Entries that are not dictionaries are skipped without using up a number. If the
            // second of three is skipped, the remaining pages get picture numbers 0 and 1.
            if (!p.isDict()) continue;
            Value page = p;
            page.set("title", p["title"].asString());
            page.set("message", fillDevice(p["message"].asString()));
            page.set("imageNamed", formatString(kPictureNameFormat, {key, std::to_string(i)}));
            pages.push_back(std::move(page));
            ++i;
        }
        // A topic is recorded even when none of its pages was usable, so hasTopic can be true for
        // an empty topic.
        topics_[key] = std::move(pages);
    }
}

bool HelpContentManager::hasTopic(const std::string& key) {
    load();
    return topics_.count(key) != 0;
}

std::vector<std::string> HelpContentManager::topicKeys() {
    load();
    std::vector<std::string> keys;
    for (const auto& [k, v] : topics_) keys.push_back(k);
    return keys;
}

Value::Array HelpContentManager::pagesForTopic(const std::string& key) {
    load();
    auto it = topics_.find(key);
    return it == topics_.end() ? Value::Array{} : it->second;
}

std::shared_ptr<ViewController> HelpContentManager::helpViewContainerForKey(const std::string& key,
                                                                            ViewController* doneViewController) {
    load();
    // The reference is to the cached slot, so the viewer made below is stored by the assignment.
    // An unknown key gets an empty viewer that is cached too, and its error is logged only the
    // first time.
    auto& viewer = helpViewDictionary_[key];
    if (!viewer) {
        auto it = topics_.find(key);
        if (it == topics_.end()) sysLog(LogLevel::Error, "There is no help on \"" + key + "\"");
        viewer = std::make_shared<HelpViewContainer>(it == topics_.end() ? Value::Array{} : it->second, nullptr);
        // The account may have changed since the content was read: its name is filled in
        // each time the topic is shown.
        viewer->setMessageFilter(fillAccount);
    }
    // Set on each call because the viewer is reused and would otherwise keep the controller of an
    // earlier caller.
    viewer->setNextViewController(doneViewController);
    return viewer;
}

bool HelpContentManager::showHelpPageForKey(const std::string& key) {
    NavigationController* nav = selectedTabNavigationController();
    if (!nav) return false;
    auto viewer = helpViewContainerForKey(key, nullptr);
    // A viewer is one screen: it cannot be on a stack twice.
    for (const auto& vc : nav->viewControllers())
        if (vc == viewer) nav->popToViewController(vc.get(), false);
    // If the viewer was already on the stack, the pop above has brought it to the top and nothing
    // is pushed.
    if (nav->topViewController() != viewer.get()) nav->pushViewController(viewer, true);
    // False for an unknown topic, although its empty viewer has been shown by then.
    return hasTopic(key);
}

}  // namespace ql
