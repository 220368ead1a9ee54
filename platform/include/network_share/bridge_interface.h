// The Ethernet and bridge interface objects of the network web-API library
// libkorrwebapi-Network-Share. The appliance supplies the real library; this
// stand-in works on the real interfaces of the network namespace: it asks the
// kernel (netlink, ioctl) for a bridge's address, mask, members and state,
// applies a new address and mask for real and writes the interface's ifcfg
// file through the platform SDK.
//
// A set can be made to fail through the wireless world (wireless_core/
// world.h): "fail" {"BridgeInterface::Set <name>": code} makes it fail with
// that code (0: no code of its own) and the data {"ifname": name}, which
// NetworkHandler::GetErrorCode/GetErrorData then return.
#ifndef KORR_PLATFORM_NETWORK_SHARE_BRIDGE_INTERFACE_H
#define KORR_PLATFORM_NETWORK_SHARE_BRIDGE_INTERFACE_H

#include <json/json.h>

#include <string>
#include <vector>

namespace korr::network {

class EthernetInterface {
 public:
  explicit EthernetInterface(std::string ifname);
  virtual ~EthernetInterface();

  // Reads the interface's state; negative when it cannot be read.
  virtual int LoadData();
  // The state read: {"ifname", "ip", "netmask", "status", "members"}.
  Json::Value GetJson() const;
  // Applies one settings item ("ip", "netmask" texts); negative on failure,
  // with the error kept by NetworkHandler.
  virtual int SetData(const Json::Value &item);
  // The result of the last SetData.
  virtual Json::Value GetResult() const;
  // True when SetData left work for after the reply (a new address).
  virtual bool NeedCallback() const;
  // Finishes that work and deletes the object (an EthernetInterface *).
  static void APICallback(void *object);

  const std::string &ifname() const { return ifname_; }

 protected:
  std::string ifname_;
  std::string ip_;
  std::string netmask_;
  bool up_ = false;
  std::vector<std::string> members_;
  Json::Value result_;
  bool pending_ = false;
  std::string pending_ip_;
  std::string pending_netmask_;
};

class BridgeInterface : public EthernetInterface {
 public:
  explicit BridgeInterface(std::string ifname);
  // True when the name is a bridge of the namespace.
  static bool HasIfname(const std::string &ifname);
  int LoadData() override;
  int SetData(const Json::Value &item) override;
};

}  // namespace korr::network

#endif  // KORR_PLATFORM_NETWORK_SHARE_BRIDGE_INTERFACE_H
