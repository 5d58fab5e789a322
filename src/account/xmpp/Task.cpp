/*
 * Runs a tree of cooperative state machines and decides when each is deleted. Start and Wake only
 * ask for a run through WakeTasks; the stepping happens in RunTasks, where Step hands the current
 * state to Process and stores the state that comes back. Success, failure and abort all pass
 * through finish, which marks a task ended but leaves it in memory. Deletion waits for RunTasks,
 * between passes, or for the runner's destructor, so a task can end while its own Step is still on
 * the stack.
 */
#include "account/xmpp/Task.h"

#include <algorithm>

namespace ql::buzz {

namespace {
uint64_t g_nextTaskId = 1;
}

bool TaskParent::AllChildrenDone() const {
    for (Task* t : children_)
        if (!t->IsDone()) return false;
    return true;
}

void TaskParent::AbortAllChildren() {
    // Copy: aborting a child can end grandchildren and touch the set.
    std::vector<Task*> kids(children_.begin(), children_.end());
    for (Task* t : kids)
        if (!t->IsDone()) t->Abort(true);
}

void TaskParent::AddChild(Task* t) { children_.insert(t); }

void TaskParent::OnChildStopped(Task* t) {
    if (t->HasError()) childError_ = true;
}

Task::Task(TaskParent* parent) : TaskParent(parent->GetRunner()), parent_(parent), id_(g_nextTaskId++) {
    // The runner learns of the task before its derived part is built; started_ stays false until
    // Start, which keeps RunTasks from stepping it too early.
    parent_->AddChild(this);
    runner_->RegisterTask(this);
}

Task::~Task() { parent_->children_.erase(this); }

void Task::Start() {
    if (started_ || done_) return;
    started_ = true;
    runner_->StartTask(this);
}

void Task::Step() {
    if (done_) return;
    if (state_ == STATE_INIT) state_ = STATE_START;
    int next = Process(state_);
    if (done_) return;  // aborted from inside Process
    // state_ is left unchanged, so Wake leads back into the same state: a task that blocks in
    // STATE_START gets ProcessStart again.
    if (next == STATE_BLOCKED) {
        blocked_ = true;
        return;
    }
    state_ = next;
    if (state_ == STATE_DONE) finish(false);
    else if (state_ == STATE_ERROR) finish(true);
}

int Task::Process(int state) {
    switch (state) {
        case STATE_START: return ProcessStart();
        case STATE_RESPONSE: return ProcessResponse();
        case STATE_DONE:
        case STATE_ERROR: return STATE_BLOCKED;
        default: return STATE_ERROR;
    }
}

void Task::finish(bool error) {
    if (done_) return;
    // Set before Stop and the aborts below, so an Abort of this task made from inside them returns
    // at once.
    done_ = true;
    error_ = error;
    blocked_ = false;
    state_ = error ? STATE_ERROR : STATE_DONE;
    Stop();
    AbortAllChildren();
    parent_->OnChildStopped(this);
    if (!runner_->tearingDown()) runner_->WakeTasks();
}

void Task::Abort(bool nowake) {
    if (done_) return;
    aborted_ = true;
    finish(true);
    (void)nowake;
}

void Task::Wake() {
    if (done_) return;
    if (blocked_) {
        blocked_ = false;
        if (!runner_->tearingDown()) runner_->WakeTasks();
    }
}

int64_t Task::CurrentTime() const { return runner_->CurrentTime(); }

TaskRunner::~TaskRunner() {
    // The derived class, and its WakeTasks, is already gone here; this flag keeps finish and Wake
    // from making a pure virtual call.
    tearingDown_ = true;
    AbortAllChildren();
    // Children before parents: the task tree always has a task without children.
    while (!tasks_.empty()) {
        for (size_t i = 0; i < tasks_.size(); ++i) {
            Task* t = tasks_[i];
            if (t->children_.empty()) {
                tasks_.erase(tasks_.begin() + long(i));
                delete t;
                break;
            }
        }
    }
}

void TaskRunner::RegisterTask(Task* t) { tasks_.push_back(t); }

void TaskRunner::StartTask(Task*) { WakeTasks(); }

void TaskRunner::RunTasks() {
    if (running_ || tearingDown_) return;
    running_ = true;
    bool again = true;
    while (again) {
        again = false;
        // Index loop: stepping may make new tasks. Each ready task steps once per pass.
        for (size_t i = 0; i < tasks_.size(); ++i) {
            Task* t = tasks_[i];
            if (t->started_ && !t->IsDone() && !t->Blocked()) {
                t->Step();
                again = true;
            }
        }
        // Destroy ended tasks whose children have all been destroyed.
        bool removed = true;
        // Each deletion takes the task out of its parent's set and may free the parent to go, so
        // the scan restarts. With an ended parent at index 0 and its ended child at 1, the first
        // scan deletes the child and the second the parent.
        while (removed) {
            removed = false;
            for (size_t i = 0; i < tasks_.size(); ++i) {
                Task* t = tasks_[i];
                if (t->IsDone() && t->children_.empty()) {
                    tasks_.erase(tasks_.begin() + long(i));
                    delete t;
                    removed = true;
                    break;
                }
            }
        }
    }
    running_ = false;
}

bool TaskRunner::HasPendingTasks() const {
    for (Task* t : tasks_)
        if (!t->IsDone()) return true;
    return false;
}

}  // namespace ql::buzz
