// Building vectors from argument lists.
#ifndef ZARNOCK_UTIL_BASE_VECTOR_H
#define ZARNOCK_UTIL_BASE_VECTOR_H

#include <type_traits>
#include <utility>
#include <vector>

//! A vector of the arguments in order, with their common type as element
//! type. Exactly as many elements are reserved as there are arguments (the
//! one allocation); temporaries are moved in, everything else is copied.
template<typename First, typename... Rest>
std::vector<std::common_type_t<std::remove_cvref_t<First>, std::remove_cvref_t<Rest>...>>
MakeVector(First&& first, Rest&&... rest)
{
    std::vector<std::common_type_t<std::remove_cvref_t<First>, std::remove_cvref_t<Rest>...>> result;
    result.reserve(1 + sizeof...(rest));
    result.emplace_back(std::forward<First>(first));
    (result.emplace_back(std::forward<Rest>(rest)), ...);
    return result;
}

//! The elements of `first` followed by copies of those of `second`; room for
//! both is reserved once and `first` is moved into the result.
template<typename T>
std::vector<T> ConcatVectors(std::vector<T> first, const std::vector<T>& second)
{
    first.reserve(first.size() + second.size());
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

#endif // ZARNOCK_UTIL_BASE_VECTOR_H
