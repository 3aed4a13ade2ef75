// What an operation that can fail hands back across a module boundary: whether it worked and,
// when it did not, why, in one sentence fit for the log and for the user. Values travel beside it
// (an out parameter or a member of the caller); nothing throws across a boundary.
#pragma once

#include <string>
#include <utility>

namespace tarvel::vocabulary {

class [[nodiscard]] Result {
public:
    static Result Ok() { return Result(true, {}); }
    static Result Failed(std::string why) { return Result(false, std::move(why)); }

    bool IsOk() const { return ok_; }
    explicit operator bool() const { return ok_; }
    // Why it failed; empty when it worked.
    const std::string& Error() const { return error_; }

private:
    Result(bool ok, std::string error) : ok_(ok), error_(std::move(error)) {}
    bool ok_;
    std::string error_;
};

}  // namespace tarvel::vocabulary
