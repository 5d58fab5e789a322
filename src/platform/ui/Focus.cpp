#include "platform/ui/Focus.h"

#include <algorithm>
#include <cmath>

#include "platform/RunLoop.h"
#include "platform/ui/Application.h"
#include "platform/ui/TableView.h"
#include "platform/ui/TextInput.h"
#include "platform/ui/ViewController.h"

namespace ql {

namespace {

constexpr uint32_t kCommandKeys = kKeyModifierControl | kKeyModifierAlternate | kKeyModifierCommand;

bool isTextField(const View* v) { return dynamic_cast<const TextField*>(v) != nullptr; }

TableViewCell* cellOf(const View& v) {
    for (View* p = v.superview(); p; p = p->superview())
        if (auto* c = dynamic_cast<TableViewCell*>(p)) return c;
    return nullptr;
}

bool insideCell(const View& v) { return cellOf(v) != nullptr; }

// The form v belongs to: v itself, or the form whose row holds it.
TableView* formOf(View* v) {
    if (!v) return nullptr;
    if (auto* t = dynamic_cast<TableView*>(v)) return t->isForm() ? t : nullptr;
    TableViewCell* c = cellOf(*v);
    TableView* t = c ? c->tableView() : nullptr;
    return t && t->isForm() ? t : nullptr;
}

// The buttons inside a list's rows (detail and delete buttons) are reached through the
// row, not each on its own.
bool takesFocusHere(const View& v) {
    if (!v.canBecomeFocused()) return false;
    if (dynamic_cast<const Button*>(&v) && insideCell(v)) return false;
    return true;
}

// The ring's rectangle in window coordinates, cut to what the window shows.
Rect ringInWindow(const View& v, const Window& w) {
    Rect r = v.focusRingRect();
    if (r.isEmpty()) return {};
    return v.convertRectTo(r, nullptr).intersection(w.bounds());
}

// A click in the middle of the view's ring would reach it: it is on screen, not covered.
bool reachable(View& v, Window& w) {
    Rect r = ringInWindow(v, w);
    if (r.isEmpty()) return false;
    View* hit = w.hitTest(r.center());
    return hit && (hit == &v || hit->isDescendantOf(&v));
}

// What lies in front: the topmost presented screen, else the whole window.
View* scopeOf(Window& w) {
    ViewController* top = w.topmostController();
    if (top && top != w.rootViewController().get() && top->isViewLoaded()) return top->view().get();
    return &w;
}

bool shown(const View& v) { return !v.isHidden() && v.alpha() >= 0.01 && v.isUserInteractionEnabled(); }

void collect(View& v, Window& w, std::vector<View*>& out) {
    if (!shown(v)) return;
    if (takesFocusHere(v) && reachable(v, w)) out.push_back(&v);
    for (auto& s : std::vector<ViewRef>(v.subviews())) collect(*s, w, out);
}

void collectInRow(View& v, std::vector<View*>& out) {
    if (!shown(v)) return;
    if (takesFocusHere(v)) out.push_back(&v);
    for (auto& s : std::vector<ViewRef>(v.subviews())) collectInRow(*s, out);
}

// The items of a form's row: the row itself when it takes the focus, then the fields and
// controls in it from the left. The row must be on screen (its cell made).
std::vector<View*> rowItems(TableView& t, const IndexPath& ip) {
    std::vector<View*> out;
    if (t.rowTakesFocus(ip)) out.push_back(&t);
    TableViewCell* cell = t.cellForRow(ip);
    if (!cell) return out;
    std::vector<View*> views;
    for (auto& s : std::vector<ViewRef>(cell->subviews())) collectInRow(*s, views);
    auto left = [cell](View* v) { return v->convertRectTo(v->focusRingRect(), cell).minX(); };
    std::stable_sort(views.begin(), views.end(), [&](View* a, View* b) { return left(a) < left(b); });
    out.insert(out.end(), views.begin(), views.end());
    return out;
}

// The row after (before) ip in the order of the form's sections, or its first (last) row
// without ip.
std::optional<IndexPath> rowAfter(const TableView& t, std::optional<IndexPath> ip, bool forward) {
    int sections = t.numberOfSections();
    if (ip && forward && ip->row + 1 < t.numberOfRows(ip->section)) return IndexPath{ip->section, ip->row + 1};
    if (ip && !forward && ip->row > 0) return IndexPath{ip->section, ip->row - 1};
    int step = forward ? 1 : -1;
    for (int s = ip ? ip->section + step : (forward ? 0 : sections - 1); s >= 0 && s < sections; s += step)
        if (int rows = t.numberOfRows(s); rows > 0) return IndexPath{s, forward ? 0 : rows - 1};
    return std::nullopt;
}

// The form a screen opens on: its first, unless the screen has a list of its own (a
// catalogue tab, whose empty list's help is a form), which keeps a list's ways.
TableView* screenForm(View& scope) {
    TableView* form = nullptr;
    bool list = false;
    std::vector<View*> todo{&scope};
    while (!todo.empty()) {
        View* v = todo.back();
        todo.pop_back();
        if (!shown(*v)) continue;
        if (auto* t = dynamic_cast<TableView*>(v)) {
            if (!t->isForm()) list = true;
            else if (!form) form = t;
            continue;
        }
        auto& subs = v->subviews();
        for (auto it = subs.rbegin(); it != subs.rend(); ++it) todo.push_back(it->get());
    }
    return list ? nullptr : form;
}

}  // namespace

KeyboardFocus& KeyboardFocus::shared() {
    static KeyboardFocus* f = new KeyboardFocus();
    return *f;
}

void KeyboardFocus::reset() {
    focused_.reset();
    focusedRaw_ = nullptr;
    ring_ = false;
    showAgain_ = false;
    Application::shared().updateTextInputState();
}

View* KeyboardFocus::focusedView() const {
    // A text field being edited has the focus, however it got the keyboard.
    if (auto* v = dynamic_cast<View*>(Application::shared().firstResponder()); v && isTextField(v) && v->window())
        return v;
    if (focused_.expired() || !focusedRaw_ || !focusedRaw_->window()) return nullptr;
    return focusedRaw_;
}

void KeyboardFocus::setFocused(View* v, bool ring) {
    View* old = focused_.expired() ? nullptr : focusedRaw_;
    bool ringShown = ring_ && old;
    ring_ = ring && v;
    if (old != v) {
        std::shared_ptr<Responder> keepOld = old ? old->shared_from_this() : nullptr;
        focused_.reset();
        focusedRaw_ = nullptr;
        if (old) old->focusDidChange(false);
        if (v) {
            focused_ = v->sharedView();
            focusedRaw_ = v;
            v->focusDidChange(true);
        }
    }
    if (v) remember(v);
    // A ring that comes, goes or moves is drawn anew; a click's silent focus draws nothing.
    if (ringShown || ring_) View::bumpRenderGeneration();
    // Typing goes to a field with the focus even when it is not being edited.
    Application::shared().updateTextInputState();
}

bool KeyboardFocus::focus(View* v, bool showRing) {
    if (!v || !v->window() || !v->canBecomeFocused()) return false;
    auto keep = v->sharedView();
    auto& app = Application::shared();
    if (auto* field = dynamic_cast<TextField*>(v)) {
        if (!field->isFirstResponder()) {
            if (!field->becomeFirstResponder()) return false;
            // A field the keyboard comes to has its text selected, as on a desktop: what is
            // typed replaces it.
            field->selectAll();
        }
    } else if (auto* r = app.firstResponder(); r && r->acceptsTextInput()) {
        // The field being edited gives up the keyboard (unless it may not).
        auto* rv = dynamic_cast<View*>(r);
        if (rv && rv->window() == v->window() && !r->resignFirstResponder()) return false;
    }
    setFocused(v, showRing);
    return true;
}

void KeyboardFocus::clear() { setFocused(nullptr, false); }

View* KeyboardFocus::typingTarget() const {
    // Only where the ring shows the user where typing goes (a click's silent focus, whose
    // editing ended, takes nothing).
    auto* field = dynamic_cast<TextField*>(focused_.expired() || !ring_ ? nullptr : focusedRaw_);
    if (!field || field->isFirstResponder() || !field->canBecomeFocused() || !isNavigationEnabled()) return nullptr;
    // Only in the window that takes the keys, where the field is in front (no alert or
    // other screen over it).
    Window* w = field->window();
    if (!w || w != Application::shared().keyWindow() || !reachable(*field, *w)) return nullptr;
    return field;
}

Responder* KeyboardFocus::resumeTyping() {
    auto* field = static_cast<TextField*>(typingTarget());
    if (!field) return nullptr;
    auto keep = field->sharedView();
    return field->resumeEditing() ? field : nullptr;
}

bool KeyboardFocus::isNavigationEnabled() {
    // The topmost window with screens decides: an alert's window has none of its own and
    // follows the one under it.
    auto windows = Application::shared().windows();
    for (auto it = windows.rbegin(); it != windows.rend(); ++it)
        if (auto root = (*it)->rootViewController()) return root->allowsKeyboardNavigation();
    return true;
}

ViewController* KeyboardFocus::frontController() {
    Window* w = Application::shared().keyWindow();
    ViewController* vc = w ? w->topmostController() : nullptr;
    while (vc) {
        ViewController* inner = nullptr;
        if (auto* t = dynamic_cast<TabBarController*>(vc)) inner = t->selectedViewController();
        else if (auto* n = dynamic_cast<NavigationController*>(vc)) inner = n->topViewController();
        if (!inner) break;
        vc = inner;
    }
    return vc;
}

std::vector<KeyboardFocus::Stop> KeyboardFocus::stops() const {
    std::vector<Stop> out;
    Window* w = Application::shared().keyWindow();
    if (!w || w->isHidden()) return out;
    w->layoutIfNeeded();
    std::vector<View*> views;
    collect(*scopeOf(*w), *w, views);
    for (View* v : views) {
        if (auto* t = dynamic_cast<TableView*>(v)) {
            // A list stops at each of its rows on screen that a click would reach.
            for (const IndexPath& ip : t->focusRowsShown()) {
                Rect r = t->convertRectTo(t->rectForRow(ip).intersection(t->bounds()), nullptr).intersection(w->bounds());
                if (r.isEmpty()) continue;
                View* hit = w->hitTest(r.center());
                if (hit && (hit == t || hit->isDescendantOf(t))) out.push_back({v, ip, std::round(r.midY()), r.minX()});
            }
            continue;
        }
        Rect r = ringInWindow(*v, *w);
        out.push_back({v, std::nullopt, std::round(r.midY()), r.minX()});
    }
    // Reading order: by the middle line of each, then from the left.
    std::stable_sort(out.begin(), out.end(), [](const Stop& a, const Stop& b) { return a.y != b.y ? a.y < b.y : a.x < b.x; });
    return out;
}

std::vector<View*> KeyboardFocus::focusableViews() const {
    std::vector<View*> out;
    for (const Stop& s : stops())
        if (std::find(out.begin(), out.end(), s.view) == out.end()) out.push_back(s.view);
    return out;
}

bool KeyboardFocus::moveFocus(bool forward) {
    if (!isNavigationEnabled()) return false;
    View* cur = focusedView();
    auto keep = cur ? cur->sharedView() : nullptr;
    TableView* curForm = formOf(cur);
    auto anyItem = [](TableView&, const FormItem&) { return true; };
    // Within a form, from item to item.
    if (curForm && focusInForm(*curForm, itemOf(*curForm, *cur), forward, anyItem, true)) return true;
    auto st = stops();
    if (st.empty()) return false;
    int n = int(st.size());
    auto* curTable = dynamic_cast<TableView*>(cur);
    int i = -1;
    if (curForm) {
        // Out of a form from its last (first) stop on screen.
        for (int k = 0; k < n; ++k)
            if (formOf(st[size_t(k)].view) == curForm && (i < 0 || forward)) i = k;
    }
    for (int k = 0; k < n && i < 0; ++k)
        if (st[size_t(k)].view == cur && (!curTable || st[size_t(k)].row == curTable->focusedRow())) i = k;
    for (int k = 0; k < n && i < 0; ++k)
        if (st[size_t(k)].view == cur) i = k;
    if (i < 0) i = forward ? -1 : n;
    auto step = [&](int k) { return ((forward ? k + 1 : k - 1) % n + n) % n; };
    // A view that refuses (a field whose delegate keeps the keyboard) is passed over.
    for (int tries = 0; tries < n; ++tries) {
        i = step(i);
        const Stop& s = st[size_t(i)];
        // Out of a list Tab goes on to the next view; its other rows are the arrows'.
        if (curTable && s.view == cur) continue;
        if (curForm && formOf(s.view) == curForm) continue;
        if (TableView* form = formOf(s.view)) {
            // Into a form: at its first item (Shift+Tab: its last).
            if (focusInForm(*form, std::nullopt, forward, anyItem, true)) return true;
            continue;
        }
        if (auto* t = dynamic_cast<TableView*>(s.view); t && s.row) {
            // Into a list: on the row it had the focus on when that is one of the rows here.
            IndexPath row = *s.row;
            for (int k = i; st[size_t(k)].view == t; k = step(k)) {
                if (st[size_t(k)].row == t->focusedRow()) row = *t->focusedRow();
                if (step(k) == i) break;
            }
            t->setFocusedRow(row);
        }
        if (s.view == cur) {
            setFocused(cur, true);
            return true;
        }
        if (focus(s.view, true)) return true;
    }
    // Nothing else on the screen: round the form again, or the list keeps the focus, in view.
    if (curForm && focusInForm(*curForm, std::nullopt, forward, anyItem, true)) return true;
    if (cur) setFocused(cur, true);
    return cur != nullptr;
}

std::optional<KeyboardFocus::FormItem> KeyboardFocus::itemOf(TableView& form, View& v) {
    if (&v == &form) {
        if (auto row = form.focusedRow()) return FormItem{&form, *row};
        return std::nullopt;
    }
    TableViewCell* cell = cellOf(v);
    auto row = cell ? form.indexPathForCell(cell) : std::nullopt;
    if (!row) return std::nullopt;
    return FormItem{&v, *row};
}

bool KeyboardFocus::focusItem(TableView& form, const FormItem& item, bool ring) {
    auto keep = item.view->sharedView();
    form.scrollToRow(item.row, TableViewScrollPosition::None, false);
    form.layoutIfNeeded();
    if (item.view != &form) return focus(item.view, ring);
    // The field being edited gives up the keyboard first; then the row shows the focus.
    if (!focus(&form, ring)) return false;
    form.setFocusedRow(item.row);
    return true;
}

bool KeyboardFocus::focusInForm(TableView& form, std::optional<FormItem> from, bool forward, const ItemTest& accept,
                                bool ring) {
    auto keep = form.sharedView();
    form.layoutIfNeeded();
    Point offset = form.contentOffset();
    int dir = forward ? 1 : -1;
    // The items of one row from index k on; the row is fetched again after a refusal (a
    // field that gave up the keyboard may have had its screen rebuild the row).
    auto tryRow = [&](const IndexPath& row, int k, View* after) {
        for (;; k += dir) {
            form.scrollToRow(row, TableViewScrollPosition::None, false);
            form.layoutIfNeeded();
            auto items = rowItems(form, row);
            if (after) {
                auto it = std::find(items.begin(), items.end(), after);
                if (it == items.end()) return false;
                k = int(it - items.begin()) + dir;
                after = nullptr;
            }
            if (k < 0 || k >= int(items.size())) return false;
            FormItem item{items[size_t(k)], row};
            if (accept(form, item) && focusItem(form, item, ring)) return true;
        }
    };
    if (from && tryRow(from->row, 0, from->view)) return true;
    std::optional<IndexPath> row = from ? std::optional<IndexPath>(from->row) : std::nullopt;
    // Rows are few in a form; the guard only stops a data source that never ends.
    for (int guard = 0; guard < 10000 && (row = rowAfter(form, row, forward)); ++guard) {
        form.scrollToRow(*row, TableViewScrollPosition::None, false);
        form.layoutIfNeeded();
        if (tryRow(*row, forward ? 0 : int(rowItems(form, *row).size()) - 1, nullptr)) return true;
    }
    form.setContentOffset(offset, false);
    return false;
}

bool KeyboardFocus::moveInForm(View& v, bool forward) {
    if (!isNavigationEnabled()) return false;
    TableView* form = formOf(&v);
    if (!form) return false;
    auto keep = v.sharedView();
    auto keepForm = form->sharedView();
    auto from = itemOf(*form, v);
    if (focusInForm(*form, from, forward, [](TableView&, const FormItem&) { return true; }, true)) return true;
    // At an end the focus stays, in view.
    if (from) form->scrollToRow(from->row, TableViewScrollPosition::None, false);
    if (&v == focusedView()) setFocused(&v, true);
    return true;
}

bool KeyboardFocus::pageInForm(View& v, uint16_t usage) {
    if (!isNavigationEnabled()) return false;
    TableView* form = formOf(&v);
    if (!form) return false;
    auto keep = v.sharedView();
    auto keepForm = form->sharedView();
    auto anyItem = [](TableView&, const FormItem&) { return true; };
    auto from = itemOf(*form, v);
    bool moved = false;
    if (usage == kHidHome || usage == kHidEnd || !from) {
        // The first item from the top, the last from the bottom.
        moved = focusInForm(*form, std::nullopt, usage == kHidHome || usage == kHidPageUp, anyItem, true);
    } else {
        // A page on: the item of the row where the line a page away from this one's middle
        // falls (or the first one past it), else the last item that way.
        bool down = usage == kHidPageDown;
        double page = std::max(44.0, form->bounds().height() - 44.0);
        double target = form->rectForRow(from->row).midY() + (down ? page : -page);
        auto within = [target, down](TableView& t, const FormItem& i) {
            Rect r = t.rectForRow(i.row);
            return down ? r.maxY() > target : r.minY() < target;
        };
        moved = focusInForm(*form, from, down, within, true) || focusInForm(*form, std::nullopt, !down, anyItem, true);
    }
    // Already at that end: the focus stays, in view.
    if (!moved && from) form->scrollToRow(from->row, TableViewScrollPosition::None, false);
    if (!moved && &v == focusedView()) setFocused(&v, true);
    return true;
}

bool KeyboardFocus::focusNextTextField(View& field) {
    if (!isNavigationEnabled()) return false;
    TableView* form = formOf(&field);
    auto from = form ? itemOf(*form, field) : std::nullopt;
    if (!from) return false;
    auto keep = field.sharedView();
    return focusInForm(*form, from, true, [](TableView&, const FormItem& i) { return isTextField(i.view); }, true);
}

void KeyboardFocus::fieldDidBeginEditing(View& field) {
    if (field.window() && isNavigationEnabled()) setFocused(&field, ring_);
}

View* KeyboardFocus::screenScope(ViewController* vc) {
    if (!vc) return nullptr;
    // Up to the tab bar, which every tab shares: it is no one screen's.
    ViewController* top = vc;
    while (top->parentViewController() && !dynamic_cast<TabBarController*>(top->parentViewController()))
        top = top->parentViewController();
    return top->isViewLoaded() ? top->view().get() : nullptr;
}

void KeyboardFocus::remember(View* v) {
    ViewController* front = frontController();
    View* scope = screenScope(front);
    if (!scope || !v->isDescendantOf(scope)) return;
    rememberFocus(*front, *v);
}

void KeyboardFocus::rememberFocus(ViewController& screen, View& v) {
    std::erase_if(lastFocus_, [&screen](const auto& e) {
        auto vc = e.first.lock();
        return !vc || vc.get() == &screen || e.second.expired();
    });
    lastFocus_.emplace_back(screen.weak_from_this(), v.sharedView());
}

View* KeyboardFocus::rememberedFor(ViewController* vc) const {
    for (const auto& [screen, view] : lastFocus_)
        if (screen.lock().get() == vc) return view.lock().get();
    return nullptr;
}

void KeyboardFocus::screenDidAppear() {
    if (!isNavigationEnabled()) return;
    ViewController* front = frontController();
    if (!front || !front->isVisible() || !front->isViewLoaded()) return;
    auto keepFront = front->shared_from_this();
    View* scope = front->view().get();
    Window* w = scope->window();
    if (!w || w != Application::shared().keyWindow()) return;
    w->layoutIfNeeded();
    placeFocus(front, scope, w);
    // After a key that changed the screen, a focus left on the screen that went shows on
    // this one's list.
    showAgain();
}

void KeyboardFocus::keyWindowDidReturn() {
    // A screen still sliding in places the focus itself once it is in.
    if (ViewController* front = frontController(); front && front->isVisible()) screenDidAppear();
}

void KeyboardFocus::keyboardUsed() {
    if (ring_) return;
    ring_ = true;
    View::bumpRenderGeneration();
}

void KeyboardFocus::placeFocus(ViewController* front, View* scope, Window* w) {
    auto& app = Application::shared();
    // A field the screen gave the keyboard itself (the one a connection lacks) keeps it.
    if (auto* r = dynamic_cast<View*>(app.firstResponder()); r && isTextField(r) && r->isDescendantOf(scope)) {
        setFocused(r, ring_);
        return;
    }
    // The focus stays on a view that stayed in front (the tab bar, when it changed the tab).
    if (View* f = focusedView(); f && f->window() && reachable(*f, *f->window())) return;
    // A field brings up the on-screen keyboard over the screen: not while it is in use.
    bool fields = !app.isSoftKeyboardEnabled();
    // Back on a screen seen before: where the focus was, also on its bars' buttons (the
    // button that opened the screen that went).
    View* context = screenScope(front);
    if (View* v = rememberedFor(front); v && context && v->window() == w && v->isDescendantOf(context) &&
                                        reachable(*v, *w) && (fields || !isTextField(v)) && focus(v, ring_))
        return;
    TableView* form = screenForm(*scope);
    if (!form) return;
    auto keepForm = form->sharedView();
    auto textField = [](TableView&, const FormItem& i) { return isTextField(i.view); };
    auto checkedRow = [](TableView& t, const FormItem& i) {
        TableViewCell* cell = i.view == &t ? t.cellForRow(i.row) : nullptr;
        return cell && cell->accessoryType() == TableViewCellAccessory::Checkmark;
    };
    auto anyItem = [fields](TableView&, const FormItem& i) { return fields || !isTextField(i.view); };
    if (fields && focusInForm(*form, std::nullopt, true, textField, ring_)) return;
    if (focusInForm(*form, std::nullopt, true, checkedRow, ring_)) return;
    focusInForm(*form, std::nullopt, true, anyItem, ring_);
}

View* KeyboardFocus::stopFor(View* hit) const {
    for (View* v = hit; v; v = v->superview())
        if (takesFocusHere(*v)) return v;
    return nullptr;
}

void KeyboardFocus::pointerPressed(View* hit) {
    if (!isNavigationEnabled()) return;
    if (View* stop = stopFor(hit)) {
        setFocused(stop, false);
    } else if (ring_) {
        ring_ = false;
        View::bumpRenderGeneration();
    }
}

bool KeyboardFocus::goBack() {
    Window* w = Application::shared().keyWindow();
    if (!w || !w->rootViewController()) return false;
    ViewController* top = w->topmostController();
    ViewController* front = frontController();
    auto keep = front ? front->shared_from_this() : nullptr;
    // The bar's left button where a screen has one in place of the back button (a
    // presented screen's Cancel).
    auto leftButton = [&]() -> BarButtonItemRef {
        if (!front) return nullptr;
        auto item = front->navigationItem().leftBarButtonItem();
        return item && item->isEnabled() ? item : nullptr;
    };
    if (NavigationController* nav = front ? front->navigationController() : nullptr;
        nav && nav->viewControllers().size() > 1) {
        if (nav->isInTransition()) return true;
        if (auto left = leftButton()) left->trigger();
        else if (!front->navigationItem().hidesBackButton()) nav->popViewController(true);
        else return false;
        return true;
    }
    if (top && top->presentingViewController()) {
        if (auto left = leftButton()) left->trigger();
        else top->dismissViewController(true);
        return true;
    }
    return false;
}

bool KeyboardFocus::handleKey(const KeyEvent& e) {
    if (e.type != KeyEvent::KeyDown || !isNavigationEnabled()) return false;
    uint32_t mods = e.modifierFlags & kKeyModifierDeviceMask;
    View* f = focusedView();
    bool wasRing = ring_;
    auto keep = f ? f->sharedView() : nullptr;
    // In a form the Up and Down arrows go from item to item, as Tab does; the focus a
    // click left on a row or a control shows first.
    if (f && !mods && (e.usage == kHidUp || e.usage == kHidDown) && formOf(f)) {
        if (!ring_ && !isTextField(f)) {
            setFocused(f, true);
            return true;
        }
        return moveInForm(*f, e.usage == kHidDown);
    }
    // Home, End, Page Up and Page Down go through a form's items as through a list's rows,
    // whatever item has the focus; a view that uses them itself (a slider) keeps them.
    bool pageKey = e.usage == kHidHome || e.usage == kHidEnd || e.usage == kHidPageUp || e.usage == kHidPageDown;
    if (f && !mods && pageKey && dynamic_cast<TableView*>(f) && formOf(f)) return pageInForm(*f, e.usage);
    // The view with the focus uses the keys it knows (a list its arrows, a button Return).
    if (f && !(mods & kCommandKeys) && f->focusedKeyEvent(e)) {
        ring_ = true;
        View::bumpRenderGeneration();
        showAgainLater();
        return true;
    }
    bool handled = false;
    switch (e.usage) {
        case kHidTab:
            if (mods & kCommandKeys) return false;
            return moveFocus(!(mods & kKeyModifierShift));
        case kHidEscape:
            if (mods) return false;
            handled = goBack();
            // Back by a key: the focus shows where it lands, however the screen was opened.
            if (handled) wasRing = ring_ = true;
            if (!handled && f) {
                // Nowhere to go: the field ends editing, the ring goes.
                if (f->isFirstResponder()) f->resignFirstResponder();
                setFocused(nullptr, false);
                handled = true;
            }
            break;
        case kHidUp:
        case kHidDown:
        case kHidLeft:
        case kHidRight: {
            if (mods) return false;
            bool forward = e.usage == kHidDown || e.usage == kHidRight;
            if (f && !ring_) {
                // The focus a click left shows first.
                setFocused(f, true);
                return true;
            }
            if (!f) {
                // The first arrow shows the focus on the screen's list, else on its first view.
                auto stops = focusableViews();
                auto list = std::find_if(stops.begin(), stops.end(), [](View* v) { return dynamic_cast<TableView*>(v); });
                View* target = list != stops.end() ? *list : nullptr;
                if (!target && !stops.empty()) target = forward ? stops.front() : stops.back();
                return target && focus(target, true);
            }
            return moveFocus(forward);
        }
        case kHidHome:
        case kHidEnd:
        case kHidPageUp:
        case kHidPageDown:
            if (mods || !f || !formOf(f)) return false;
            return pageInForm(*f, e.usage);
        default: return false;
    }
    if (handled && wasRing) showAgainLater();
    return handled;
}

void KeyboardFocus::showAgainLater() {
    // A key that changed the screen (a row opened, Escape went back) leaves the focus on
    // a view that has gone: once the new screen is in, the focus shows on its list (where
    // the list's focus was when it is one seen before). A screen still sliding in (this
    // key's, or a later key's while this one waited) is not in yet: it places the focus
    // itself when it is, and shows it then (screenDidAppear), whatever the speed of the
    // machine, so that the focus it opens with never depends on when this check runs.
    showAgain_ = true;
    RunLoop::main().perform(
        [] {
            if (ViewController* front = frontController(); front && !front->isVisible()) return;
            KeyboardFocus::shared().showAgain();
        },
        ViewController::kTransitionDuration + 0.05);
}

void KeyboardFocus::showAgain() {
    if (!showAgain_) return;
    showAgain_ = false;
    if (!ring_ || !isNavigationEnabled()) return;
    if (View* f = focusedView(); f && f->window() && reachable(*f, *f->window())) return;
    auto stops = focusableViews();
    auto list = std::find_if(stops.begin(), stops.end(), [](View* v) { return dynamic_cast<TableView*>(v); });
    if (list != stops.end()) focus(*list, true);
}

void KeyboardFocus::drawRing(View& v, GraphicsContext& ctx) const {
    // Only where the keys go: not under an alert's window, which has them meanwhile (the
    // focus stays, and shows again once the alert has gone).
    if (!ring_ || &v != focusedView() || v.window() != Application::shared().keyWindow()) return;
    strokeRing(ctx, v.focusRingRect());
}

void KeyboardFocus::strokeRing(GraphicsContext& ctx, const Rect& r) {
    if (r.isEmpty()) return;
    ctx.strokeRoundedRect(r.insetBy(kRingWidth / 2, kRingWidth / 2), 4, kRingWidth, Color::rgb255(21, 101, 192));
}

}  // namespace ql
