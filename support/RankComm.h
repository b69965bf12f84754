#pragma once

#include <cstddef>

namespace orbitra {

// What a state split over ranks needs of the ranks' communication. Every
// call is collective over all ranks but Exchange, which pairs two; a rank
// that fails throws, and the others must be told (see the implementations).
// Byte counts are unbounded: an implementation chunks what its transport
// cannot carry in one message.
class RankComm {
 public:
  virtual ~RankComm() = default;
  virtual int Rank() const = 0;
  virtual int Size() const = 0;
  // data[0, n) summed over the ranks, in place; every rank gets the same
  // result (the same bits).
  virtual void AllreduceSum(double* data, std::size_t n) = 0;
  // Every rank's `bytes` bytes, by rank, into recv[0, Size() * bytes).
  virtual void Allgather(const void* send, std::size_t bytes, void* recv) = 0;
  // root's data[0, bytes) to every rank.
  virtual void Broadcast(void* data, std::size_t bytes, int root) = 0;
  // send[0, bytes) to `partner` and its send into recv[0, bytes).
  virtual void Exchange(int partner, const void* send, void* recv, std::size_t bytes) = 0;
  virtual void Barrier() = 0;
};

}  // namespace orbitra
