#pragma once

#include <charconv>
#include <concepts>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>

#include "from_proto/Arg.h"
#include "from_proto/Gate.h"
#include "gates/BaseOperationAbstract.h"
#include "gates/Gates.h"
#include "support/Backend.h"
#include "support/Exceptions.h"

namespace orbitra {

// Builds gates from a gate type and literal arguments and reuses the gate
// built for the same type and values. The cache holds the most recently used
// gates up to a fixed capacity; a gate evicted while a caller still holds it
// stays alive through the caller's reference.
template <class T, Backend B>
class GateFactory {
 public:
  using GatePtr = std::shared_ptr<BaseOperationAbstract<T, B>>;
  using Args = std::vector<std::shared_ptr<from_proto::Arg>>;
  using GateType = from_proto::Gate::GateType;

  static constexpr std::size_t kDefaultCapacity = 4096;

  // capacity 0 caches nothing.
  explicit GateFactory(std::size_t capacity = kDefaultCapacity) : capacity_(capacity) {}
  GateFactory(const GateFactory&) = delete;
  GateFactory& operator=(const GateFactory&) = delete;
  GateFactory(GateFactory&&) = default;
  GateFactory& operator=(GateFactory&&) = default;

  void RegisterGate(GateType type) {
    creators_[type] = [type](const Args& args) { return Construct(type, args); };
  }

  GatePtr CreateGate(GateType type, const Args& args) {
    return Cached(GenerateKey(type, args), type, [&]() -> const Args& { return args; });
  }

  // Literal doubles, as a host hands them over: the key is the one their
  // ArgValues would make, and they are wrapped only when the gate is built,
  // so a cache hit allocates nothing for them. (A template, so that an empty
  // brace list still means Args.)
  template <std::convertible_to<std::span<const double>> Params>
  GatePtr CreateGate(GateType type, const Params& values) {
    const std::span<const double> params(values);
    std::string key = std::to_string(static_cast<int>(type));
    for (double v : params) AppendKey(key, v);
    return Cached(std::move(key), type, [&] {
      Args args;
      args.reserve(params.size());
      for (double v : params) args.push_back(std::make_shared<from_proto::ArgValue>(v));
      return args;
    });
  }

  std::size_t CacheSize() const { return cache_.size(); }
  std::size_t Capacity() const { return capacity_; }

  // "type_arg_arg...": integers in decimal, doubles as their shortest
  // round-trip text, so only exactly equal values share a key.
  static std::string GenerateKey(GateType type, const Args& args) {
    std::string key = std::to_string(static_cast<int>(type));
    for (const auto& a : args) {
      const auto* v = dynamic_cast<const from_proto::ArgValue*>(a.get());
      const int kind = v != nullptr ? v->GetType() : -1;
      if (kind == 0)
        AppendKey(key, v->AsInteger());
      else if (kind == 1)
        AppendKey(key, v->AsDouble());
      else
        throw exceptions::GateFactory("GenerateKey", "Invalid type of argument");
    }
    return key;
  }

 private:
  template <class V>
  static void AppendKey(std::string& key, V v) {
    char buf[32];
    const std::to_chars_result r = std::to_chars(buf, buf + sizeof buf, v);
    key.push_back('_');
    key.append(buf, r.ptr);
  }

  // The gate cached under key, or the one the creator of type builds from
  // args() (cached in turn).
  template <class MakeArgs>
  GatePtr Cached(std::string key, GateType type, MakeArgs&& args) {
    if (auto hit = cache_.find(key); hit != cache_.end()) {
      recent_.splice(recent_.begin(), recent_, hit->second);
      return hit->second->gate;
    }
    const auto creator = creators_.find(type);
    if (creator == creators_.end()) throw exceptions::GateFactory("CreateGate", "Gate type not registered in factory");
    GatePtr gate = creator->second(args());
    if (capacity_ == 0) return gate;

    if (cache_.size() == capacity_) {
      cache_.erase(*recent_.back().key);
      recent_.pop_back();
    }
    auto slot = cache_.emplace(std::move(key), recent_.end()).first;
    try {
      recent_.push_front(Entry{&slot->first, gate});
    } catch (...) {
      cache_.erase(slot);
      throw;
    }
    slot->second = recent_.begin();
    return gate;
  }

  struct Entry {
    const std::string* key;  // the cache_ node's key; stable while the node lives
    GatePtr gate;
  };
  using Recent = std::list<Entry>;

  // Arguments have passed GenerateKey, so each is an integer or double ArgValue.
  static double Num(const Args& args, std::size_t i) {
    return static_cast<const from_proto::ArgValue&>(*args[i]).AsNumber();
  }

  static void Count(const Args& args, std::size_t expected, const std::string& text, bool with_count = true) {
    if (args.size() != expected)
      throw exceptions::GateFactory("ConstructGate", with_count ? text + std::to_string(args.size()) : text);
  }

  template <template <class, Backend> class G, class... P>
  static GatePtr Make(P... params) {
    return std::make_shared<G<T, B>>(params...);
  }

  template <template <class, Backend> class G>
  static GatePtr MakeU(const Args& args) {
    if (args.size() != 3 && args.size() != 4)
      throw exceptions::GateFactory("ConstructGate",
                                    "Invalid number of arguments in gate U = " + std::to_string(args.size()));
    const double gamma = args.size() == 4 ? Num(args, 3) : 0.0;
    return Make<G>(Num(args, 0), Num(args, 1), Num(args, 2), gamma);
  }

  template <template <class, Backend> class G>
  static GatePtr Make1(const Args& args, const char* text) {
    Count(args, 1, text);
    return Make<G>(Num(args, 0));
  }

  static GatePtr Construct(GateType type, const Args& args) {
    using G = from_proto::Gate;
    switch (type) {
      // Fixed gates ignore their arguments.
      case G::ID:
        return Make<GateID>();
      case G::X:
        return Make<GateX>();
      case G::Y:
        return Make<GateY>();
      case G::Z:
        return Make<GateZ>();
      case G::H:
        return Make<GateH>();
      case G::HXY:
        return Make<GateHXY>();
      case G::HYZ:
        return Make<GateHYZ>();
      case G::S:
        return Make<GateS>();
      case G::T:
        return Make<GateT>();
      case G::SDG:
        return Make<GateSDG>();
      case G::TDG:
        return Make<GateTDG>();
      case G::SX:
        return Make<GateSX>();
      case G::SWAP:
        return Make<GateSWAP>();
      case G::CX:
        return Make<GateCX>();
      case G::CZ:
        return Make<GateCZ>();
      case G::CY:
        return Make<GateCY>();
      case G::CH:
        return Make<GateCH>();
      case G::CS:
        return Make<GateCS>();
      case G::CT:
        return Make<GateCT>();

      case G::U:
        return MakeU<GateU>(args);
      case G::CU:
        return MakeU<GateCU>(args);
      case G::P:
        return Make1<GateP>(args, "Invalid number of arguments in gate P = ");
      case G::RX:
        return Make1<GateRX>(args, "Invalid number of arguments in gate RX= ");
      case G::RY:
        return Make1<GateRY>(args, "Invalid number of arguments in gate RY = ");
      case G::RZ:
        return Make1<GateRZ>(args, "Invalid number of arguments in gate RZ = ");
      case G::U1:
        return Make1<GateU1>(args, "Invalid number of arguments in gate U1 = ");
      case G::RXX:
        return Make1<GateRXX>(args, "Invalid number of arguments in gate RXX= ");
      case G::RYY:
        return Make1<GateRYY>(args, "Invalid number of arguments in gate RYY= ");
      case G::RZZ:
        return Make1<GateRZZ>(args, "Invalid number of arguments in gate RZZ= ");
      case G::RZX:
        return Make1<GateRZX>(args, "Invalid number of arguments in gate RZX= ");
      case G::CP:
        return Make1<GateCP>(args, "Invalid number of arguments in gate CP= ");
      case G::CRX:
        return Make1<GateCRX>(args, "Invalid number of arguments in gate CRX= ");
      case G::CRY:
        return Make1<GateCRY>(args, "Invalid number of arguments in gate CRY= ");
      case G::CRZ:
        return Make1<GateCRZ>(args, "Invalid number of arguments in gate CRZ= ");
      case G::RNZ:
        return Make1<GateRNZ>(args, "Invalid number of arguments in gate RNZ= ");
      case G::R:
        Count(args, 2, "Invalid number of arguments in gate R", false);
        return Make<GateR>(Num(args, 0), Num(args, 1));
      case G::U2:
        Count(args, 2, "Invalid number of arguments in gate U2", false);
        return Make<GateU2>(Num(args, 0), Num(args, 1));
      case G::U3:
        Count(args, 3, "Invalid number of arguments in gate U3 = ");
        return Make<GateU3>(Num(args, 0), Num(args, 1), Num(args, 2));
      case G::XXPLUSYY:
        Count(args, 2, "Invalid number of arguments in gate XXPlusYY= ");
        return Make<GateXXplusYY>(Num(args, 0), Num(args, 1));
      case G::CR:
        Count(args, 2, "Invalid number of arguments in gate CR= ");
        return Make<GateCR>(Num(args, 0), Num(args, 1));
      default:
        throw exceptions::GateFactory("ConstructGate", "Unknown or unhandled gate type");
    }
  }

  std::size_t capacity_;
  std::unordered_map<GateType, std::function<GatePtr(const Args&)>> creators_;
  // Key -> position in recent_ (front = most recently used).
  std::unordered_map<std::string, typename Recent::iterator> cache_;
  Recent recent_;
};

}  // namespace orbitra
