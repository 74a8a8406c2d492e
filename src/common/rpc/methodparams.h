// The names of every parameter of every method of the node, as its command
// table declares them: the client's own copy, since it does not link the
// node. With it the client tells a name the node's method has from one it
// lacks before anything is sent (the node's refusal of an unknown name would
// show the name, and a word typed as name=value may be a secret up to its
// "="). A test builds the node's and the wallet's command table and checks
// that this list equals it, method by method and name by name.
//
// The list is a constant built before main runs; the functions keep no state
// and may be called from any thread.
#ifndef ZARNOCK_COMMON_RPC_METHODPARAMS_H
#define ZARNOCK_COMMON_RPC_METHODPARAMS_H

#include <array>
#include <cstddef>
#include <string_view>

//! One method and the names of its parameters.
struct MethodParameters
{
    std::string_view m_method;
    //! The parameters in the node's order, separated by blanks; the aliases
    //! of one are joined by "|", and the members of an options object, which
    //! the node takes by name too, are listed just before the object.
    std::string_view m_names;
};

//! The number of methods of the list.
inline constexpr size_t METHOD_PARAMETERS_COUNT{177};
//! The whole list, its methods byte-wise ascending.
extern const std::array<MethodParameters, METHOD_PARAMETERS_COUNT> g_method_parameters;

//! The row of the method (its name compared exactly, as the node does), or
//! null when the node has no such method.
const MethodParameters* FindMethodParameters(std::string_view method);

//! Whether `name` is a name of one of the row's parameters: a parameter's
//! own, an alias or a member of an options object.
bool HasParameterName(const MethodParameters& row, std::string_view name);

#endif // ZARNOCK_COMMON_RPC_METHODPARAMS_H
