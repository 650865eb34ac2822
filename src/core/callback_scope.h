// Marks the calling thread as running a callback of one of the assistant's clients for the
// scope's lifetime. An operation the host calls from inside such a callback can then tell that
// destroying that client here would join or free the very thread and frames it runs on.
#pragma once

namespace talven {

class CallbackScope {
  public:
    explicit CallbackScope(const void* source) : source_(source), outer_(innermost_) {
        innermost_ = this;
    }
    ~CallbackScope() { innermost_ = outer_; }
    CallbackScope(const CallbackScope&) = delete;
    CallbackScope& operator=(const CallbackScope&) = delete;

    // True when this thread is inside a callback of `source`, at any depth.
    static bool Inside(const void* source) {
        if (!source) return false;
        for (const CallbackScope* scope = innermost_; scope; scope = scope->outer_) {
            if (scope->source_ == source) return true;
        }
        return false;
    }

    // True when this thread is inside any callback (or library thread body) marked with a scope.
    static bool AnyActive() { return innermost_ != nullptr; }

  private:
    const void* const source_;
    const CallbackScope* const outer_;
    static inline thread_local const CallbackScope* innermost_ = nullptr;
};

}  // namespace talven
