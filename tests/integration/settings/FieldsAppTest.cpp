// A computer's address and port typed in the application at phone size (360x720) on a
// private X display with a window manager, as a desktop user types them: a click on a
// field's row (its label, the room right of the text) edits that field, Tab goes from the
// address to the port, and the port keeps the digits of what is typed or pasted. The
// computer saved has what was meant. Screenshots go to <build>/test-artefacts/fields-app.
#include <gtest/gtest.h>

#include "platform/UserDefaults.h"
#include "support/AppUnderX.h"

using namespace ql;
using namespace ql::test;

namespace {

constexpr int kW = 360, kH = 720;
// New Computer's Address and Save Computer rows; the Address screen's two rows.
constexpr int kAddressRowY = 182, kSaveRowY = 414, kAddressFieldY = 101, kPortFieldY = 145;

class FieldsApp : public AppUnderX {
protected:
    FieldsApp() : AppUnderX("fields-app", kW, kH) {}
    void SetUp() override {
        AppUnderX::SetUp();
        UserDefaults d(defaultsPath());
        d.setObject("selectedServerTab", Value(2));
        ASSERT_TRUE(d.synchronize());
        ASSERT_TRUE(startX(100)) << slurp(work + "/xvfb.log");
        ASSERT_TRUE(startWindowManager()) << slurp(work + "/openbox.log");
    }
    static long changed(const Shot& a, const Shot& b) {
        if (a.w != b.w || a.h != b.h || a.rgb.empty()) return -1;
        long n = 0;
        for (size_t i = 0; i < a.rgb.size(); ++i) n += a.rgb[i] != b.rgb[i];
        return n;
    }
    // Keys and typing, each handled before what comes next.
    void press(const std::string& k) {
        key(k);
        settle();
    }
    Value savedComputer() {
        Value list = UserDefaults(defaultsPath()).objectForKey("manualServerList");
        for (const auto& [k, record] : list.dict()) return record;
        return Value();
    }
};

TEST_F(FieldsApp, ClicksInAFieldsRowTabAndDigitsOnlyPortMakeTheComputerMeant) {
    ASSERT_TRUE(launch()) << appLog();
    Shot list = settle();
    // The add button, until New Computer shows (the first clicks may come early).
    Shot newComputer;
    ASSERT_TRUE(waitFor(
        [&] {
            click(kW - 25, 22);
            newComputer = settle();
            return changed(list, newComputer) > 5000;
        }))
        << appLog();
    click(kW / 2, kAddressRowY);
    Shot address = save("01-address-screen");
    ASSERT_GT(changed(newComputer, address), 2000);
    // A click on the address row's label: the address edits. Tab: on to the port.
    click(20, kAddressFieldY);
    type("10.0.0.7");
    press("ctrl+a");
    press("ctrl+c");
    press("Tab");
    press("ctrl+a");
    type("1");
    save("02-tabbed-to-the-port");
    // Back in the address, then a click at the port row's right end, right of its text:
    // the port edits; what is pasted there keeps its digits, a letter typed is refused.
    click(200, kAddressFieldY);
    click(kW - 8, kPortFieldY);
    press("ctrl+a");
    press("ctrl+v");
    type("X");
    save("03-pasted-into-the-port");
    click(40, 22);  // back to New Computer
    settle();
    click(kW / 2, kSaveRowY);
    save("04-saved");
    ASSERT_TRUE(waitFor([&] { return !savedComputer().isNull(); })) << appLog();
    EXPECT_EQ(savedComputer()["address"].asString(), "10.0.0.7");
    EXPECT_EQ(savedComputer()["port"].asInt(), 10007);
}

}  // namespace
