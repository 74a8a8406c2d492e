// A trivial interface that returns what it is given.
#ifndef ZARNOCK_COMMON_INTERFACES_ECHO_H
#define ZARNOCK_COMMON_INTERFACES_ECHO_H

#include <memory>
#include <string>

namespace interfaces {

class Echo
{
public:
    virtual ~Echo() = default;

    //! A copy of `text`, every byte of it.
    virtual std::string echo(const std::string& text) = 0;
};

} // namespace interfaces

std::unique_ptr<interfaces::Echo> CreateEchoInterface();

#endif // ZARNOCK_COMMON_INTERFACES_ECHO_H
