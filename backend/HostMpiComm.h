#pragma once

// The ranks' communication over the CUDA-Q host's MPI plug-in: its function
// table and communicator, so that the plug-in links no MPI library and runs
// on whatever MPI the user activated for the host.
//
// A call that fails throws on the rank that saw it; the others are not told
// by the transport (with MPI's default error handler a failing call ends the
// job anyway). A failure that one rank alone can see must either be agreed
// on first (e.g. a flag through AllreduceSum) or end the job with Abort().
// Not thread-safe: the plug-in tracks its requests per communicator.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "cudaq/distributed/mpi_plugin.h"
#include "support/RankComm.h"

namespace orbitra {

// The table's counts are 32-bit ints: no message is larger than this.
inline constexpr std::size_t kMaxMpiMessageBytes = std::size_t{1} << 30;

class HostMpiComm final : public RankComm {
 public:
  // The host's communicator, checked to be usable. Throws
  // std::runtime_error saying what to do where it is not; every rank sees
  // the same, so all refuse together and none waits on the others.
  static std::unique_ptr<HostMpiComm> Open() {
    cudaq::MPIPlugin* plugin = cudaq::mpi::getMpiPlugin(/*unsafe=*/true);
    if (!plugin || !plugin->isValid()) throw std::runtime_error(NoPluginMessage());
    return Open(plugin->get(), plugin->getComm());
  }

  // The same checks over a given table (tests pass their own, with a smaller
  // message limit).
  static std::unique_ptr<HostMpiComm> Open(cudaqDistributedInterface_t* table, cudaqDistributedCommunicator_t* comm,
                                           std::size_t max_message_bytes = kMaxMpiMessageBytes) {
    if (!table || !comm) throw std::runtime_error(NoPluginMessage());
    // Before any call through the table: its layout is the version's.
    if (table->version != CUDAQ_DISTRIBUTED_INTERFACE_VERSION) {
      throw std::runtime_error(
          "the host's MPI plug-in has interface version " + std::to_string(table->version) +
          ", Vorn is built for version " + std::to_string(CUDAQ_DISTRIBUTED_INTERFACE_VERSION) +
          ": rebuild the plug-in with this CUDA-Q's distributed_interfaces/activate_custom_mpi.sh");
    }
    std::int32_t flag = 0;
    Check(table->finalized(&flag), "finalized");
    if (flag) {
      throw std::runtime_error(
          "MPI has been finalized: a distributed state needs it running, so call cudaq.mpi.finalize() only "
          "after the last kernel");
    }
    Check(table->initialized(&flag), "initialized");
    if (!flag) throw std::runtime_error("MPI is not initialised: call cudaq.mpi.initialize() first");
    std::int32_t size = 0, rank = 0;
    Check(table->getNumRanks(comm, &size), "getNumRanks");
    Check(table->getProcRank(comm, &rank), "getProcRank");
    if (size < 1 || (size & (size - 1)) != 0) {
      throw std::runtime_error("Vorn splits the state over a power-of-two number of MPI ranks, and this run has " +
                               std::to_string(size) + ": start it with mpiexec -np 1, 2, 4, 8, ...");
    }
    if (rank < 0 || rank >= size) {
      throw std::runtime_error("the host's MPI plug-in gives rank " + std::to_string(rank) + " of " +
                               std::to_string(size));
    }
    return std::unique_ptr<HostMpiComm>(
        new HostMpiComm(table, comm, rank, size, std::max<std::size_t>(1, max_message_bytes)));
  }

  int Rank() const override { return rank_; }
  int Size() const override { return size_; }

  // Gathered, then summed in rank order on each rank: the same bits
  // everywhere whatever order the MPI would reduce in.
  void AllreduceSum(double* data, std::size_t n) override {
    const std::size_t per_block =
        std::max<std::size_t>(1, std::min(max_message_, kReduceStagingBytes) / (sizeof(double) * size_));
    std::vector<double> all;
    for (std::size_t at = 0; at < n; at += per_block) {
      const std::size_t k = std::min(per_block, n - at);
      all.resize(k * size_);
      Allgather(data + at, k * sizeof(double), all.data());
      for (std::size_t i = 0; i < k; ++i) {
        double sum = all[i];
        for (int r = 1; r < size_; ++r) sum += all[r * k + i];
        data[at + i] = sum;
      }
    }
  }

  void Allgather(const void* send, std::size_t bytes, void* recv) override {
    if (bytes == 0) return;
    auto* out = static_cast<char*>(recv);
    if (bytes * size_ <= max_message_) {
      Check(table_->Allgather(comm_, send, out, static_cast<int>(bytes), INT_8), "Allgather");
      return;
    }
    // One rank's piece at a time, straight into its place: no staging copy
    // of the whole, and every message within the limit.
    std::memmove(out + rank_ * bytes, send, bytes);
    for (int root = 0; root < size_; ++root) Broadcast(out + root * bytes, bytes, root);
  }

  void Broadcast(void* data, std::size_t bytes, int root) override {
    CheckRank(root, "Broadcast root");
    auto* p = static_cast<char*>(data);
    for (std::size_t at = 0; at < bytes; at += max_message_) {
      const std::size_t k = std::min(max_message_, bytes - at);
      Check(table_->Bcast(comm_, p + at, static_cast<int>(k), INT_8, root), "Bcast");
    }
  }

  void Exchange(int partner, const void* send, void* recv, std::size_t bytes) override {
    CheckRank(partner, "Exchange partner");
    if (partner == rank_) {
      std::memmove(recv, send, bytes);
      return;
    }
    const auto* s = static_cast<const char*>(send);
    auto* r = static_cast<char*>(recv);
    // The table allows two requests in flight: each piece's send and
    // receive complete before the next piece starts.
    for (std::size_t at = 0; at < bytes; at += max_message_) {
      const std::size_t k = std::min(max_message_, bytes - at);
      Check(table_->SendRecvAsync(comm_, s + at, r + at, static_cast<int>(k), INT_8, partner, kExchangeTag),
            "SendRecvAsync");
      Check(table_->Synchronize(comm_), "Synchronize");
    }
  }

  void Barrier() override { Check(table_->Barrier(comm_), "Barrier"); }

  // Ends every rank's process: for a failure the other ranks cannot learn of
  // and would wait on forever.
  [[noreturn]] void Abort(int code) {
    table_->Abort(comm_, code);
    std::abort();
  }

  static std::string NoPluginMessage() {
    return "a state split over MPI ranks needs the CUDA-Q host's MPI plug-in, and none is loaded: build and activate "
           "it "
           "with distributed_interfaces/activate_custom_mpi.sh from the CUDA-Q package (MPI_PATH set to the MPI "
           "installation), set CUDAQ_MPI_COMM_LIB to the library it builds, and call cudaq.mpi.initialize()";
  }

 private:
  // AllreduceSum gathers at most this much at a time.
  static constexpr std::size_t kReduceStagingBytes = std::size_t{64} << 20;
  static constexpr std::int32_t kExchangeTag = 0x566f;

  HostMpiComm(cudaqDistributedInterface_t* table, cudaqDistributedCommunicator_t* comm, int rank, int size,
              std::size_t max_message)
      : table_(table), comm_(comm), rank_(rank), size_(size), max_message_(max_message) {}

  static void Check(int code, const char* call) {
    if (code != 0) {
      throw std::runtime_error(std::string("MPI call ") + call + " through the host's plug-in failed (code " +
                               std::to_string(code) + ")");
    }
  }
  void CheckRank(int r, const char* what) const {
    if (r < 0 || r >= size_) {
      throw std::invalid_argument(std::string(what) + " " + std::to_string(r) + " is not a rank of " +
                                  std::to_string(size_));
    }
  }

  cudaqDistributedInterface_t* table_;
  cudaqDistributedCommunicator_t* comm_;
  int rank_;
  int size_;
  std::size_t max_message_;
};

}  // namespace orbitra
