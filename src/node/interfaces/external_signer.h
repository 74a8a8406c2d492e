// A handle to one external signing device that the node interface found by
// running the configured signer command.
#ifndef ZARNOCK_NODE_INTERFACES_EXTERNAL_SIGNER_H
#define ZARNOCK_NODE_INTERFACES_EXTERNAL_SIGNER_H

#include <string>

namespace interfaces {

class ExternalSigner
{
public:
    virtual ~ExternalSigner() = default;

    //! The device name (its reported "model"); empty when it gave none.
    virtual std::string getName() = 0;
};

} // namespace interfaces

#endif // ZARNOCK_NODE_INTERFACES_EXTERNAL_SIGNER_H
