// Cooperative tasks: a tree of tasks under a TaskRunner, stepped one state at a time
// when woken. A task that returns STATE_BLOCKED sleeps until Wake(); a task that ends
// (done or error) is destroyed by the runner once its children have ended too.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <vector>

namespace ql::buzz {

class TaskRunner;
class Task;

class TaskParent {
public:
    explicit TaskParent(TaskRunner* runner) : runner_(runner) {}
    virtual ~TaskParent() = default;
    TaskRunner* GetRunner() const { return runner_; }
    bool AllChildrenDone() const;
    bool AnyChildError() const { return childError_; }
    void AbortAllChildren();

protected:
    friend class Task;
    void AddChild(Task* t);
    void OnChildStopped(Task* t);

    TaskRunner* runner_;
    std::set<Task*> children_;
    bool childError_ = false;
};

class Task : public TaskParent {
public:
    enum {
        STATE_BLOCKED = -1,
        STATE_INIT = 0,
        STATE_START,
        STATE_DONE,
        STATE_ERROR,
        STATE_RESPONSE,
        STATE_NEXT,  // first state a subclass may define
    };

    explicit Task(TaskParent* parent);
    ~Task() override;

    void Start();
    void Step();
    // Ends the task (and its children) in the error state.
    void Abort(bool nowake = false);
    void Wake();

    int GetState() const { return state_; }
    bool IsDone() const { return done_; }
    bool HasError() const { return error_; }
    bool Blocked() const { return blocked_; }
    TaskParent* GetParent() const { return parent_; }
    uint64_t unique_id() const { return id_; }

protected:
    virtual int ProcessStart() = 0;
    virtual int ProcessResponse() { return STATE_DONE; }
    virtual int Process(int state);
    // Called once when the task ends, before its children are aborted.
    virtual void Stop() {}
    int64_t CurrentTime() const;

private:
    void finish(bool error);

    TaskParent* parent_;
    int state_ = STATE_INIT;
    bool blocked_ = false;
    bool done_ = false;
    bool error_ = false;
    bool aborted_ = false;
    bool started_ = false;
    uint64_t id_;
    friend class TaskRunner;
};

class TaskRunner : public TaskParent {
public:
    TaskRunner() : TaskParent(this) {}
    ~TaskRunner() override;

    // Asks for RunTasks to be called soon (on the runner's own thread).
    virtual void WakeTasks() = 0;
    // Milliseconds of a monotonic clock.
    virtual int64_t CurrentTime() = 0;

    // Every task registers itself when made; the runner owns it from then on.
    void RegisterTask(Task* t);
    void StartTask(Task* t);
    // Steps every task that is not blocked until none is ready, then destroys the
    // tasks that have ended and whose children have ended.
    void RunTasks();
    bool HasPendingTasks() const;
    bool tearingDown() const { return tearingDown_; }

private:
    std::vector<Task*> tasks_;
    bool running_ = false;
    bool tearingDown_ = false;
};

}  // namespace ql::buzz
