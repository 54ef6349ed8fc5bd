#pragma once
// The named errors of the data store: shared values compared by identity
// (err.Is(data::ErrRecordNotFound)); models return them unwrapped.
#include "platform/base/error.hpp"

namespace data {

inline constexpr platform::ErrorKind ErrRecordNotFound{"record not found"};
inline constexpr platform::ErrorKind ErrEditConflict{"edit conflict"};
inline constexpr platform::ErrorKind ErrDuplicateEmail{"duplicate email"};
inline constexpr platform::ErrorKind ErrDuplicateUser{"duplicate username"};
inline constexpr platform::ErrorKind ErrInvalidCredentials{"invalid credentials"};
inline constexpr platform::ErrorKind ErrDuplicateBlindSign{
    "user has already requested a blind signature for this issue"};
inline constexpr platform::ErrorKind ErrInvalidBlindedVote{
    "blinded_vote is out of valid range [1, n-1]"};
inline constexpr platform::ErrorKind ErrInvalidSignature{"signature verification failed"};
inline constexpr platform::ErrorKind ErrDuplicateVote{
    "this signature has already been used to cast a vote"};
// Under -enforce-voting-period: before the start or after its end.
inline constexpr platform::ErrorKind ErrOutsideVotingPeriod{
    "this issue is not open for voting (outside its voting period)"};
// Under -hide-results-until-end: before the end.
inline constexpr platform::ErrorKind ErrResultsHidden{
    "the results of this issue are hidden until its end time"};

}  // namespace data
