// Firewall services as port objects: the ports of one service for "get",
// and the firewall service list of "PortInfo" "load".
#include <memory>

#include "korr/firewall.h"
#include "korr/service.h"
#include "service_man_handler.h"

namespace {

// Lets unique_ptr release the whole node chain from KORRFwServiceEnum through KORRFwServiceFree on
// every return path.
struct NodesFree {
  void operator()(KORR_FW_SERVICE *nodes) const { KORRFwServiceFree(nodes); }
};
using Nodes = std::unique_ptr<KORR_FW_SERVICE, NodesFree>;

}  // namespace

// The localized title and description are used when their bundle lookup gives non-empty text;
// otherwise the node's plain fields are used.
void ServiceManHandler::FillPortInfoObject(const KORR_FW_SERVICE *node, Json::Value &json) {
  char text[1024] = "";
  json["port_id"] = node->szName;
  if (Geti18nName(node->szTitleSection, node->szTitleKey, text, sizeof text) == 0 &&
      text[0] != '\0')
    json["name"] = text;
  else
    json["name"] = node->szTitle;
  text[0] = '\0';
  if (Geti18nName(node->szDescSection, node->szDescKey, text, sizeof text) == 0 && text[0] != '\0')
    json["desc"] = text;
  else
    json["desc"] = node->szDesc;
  // Source and destination bits are merged, so tcp on one side and udp on the other gives 3, which
  // is reported as "all".
  json["protocol"] = ProtocolToStr(node->dstProtocol | node->srcProtocol);
  ConvertListToJArray(node->pSrcPorts, json["src_port"]);
  ConvertListToJArray(node->pDstPorts, json["dst_port"]);
}

bool ServiceManHandler::GetServPort(const char *id, Json::Value &json) {
  std::unique_ptr<KLIBSZLIST, ListFree> owner(KLIBCSzListAlloc(1024));
  if (!owner) {
    SERVICEMAN_LOG("Failed to allocate list[0x%04X %s:%d]", SERVICEMAN_ERR_ARGS);
    return false;
  }
  // The call receives the address of the pointer, so the pointer is held raw across it and owner
  // takes back whatever value it holds afterwards.
  KLIBSZLIST *sections = owner.release();
  int read = KLIBServicecfgInfoGet(id, KLIB_SERVICECFG_FIREWALL, &sections);
  owner.reset(sections);
  if (read != 0)
    return false;
  KORR_FW_SERVICE *first = nullptr;
  int count = KORRFwServiceEnum(&first);
  Nodes nodes(first);
  // A count below 1 is treated as failure, and this is the only place in this method that sets
  // code_.
  if (count < 1) {
    code_ = kServiceErrFirewall;
    SERVICEMAN_LOG("Failed to enum firewall section, [0x%04X %s:%d]", SERVICEMAN_ERR_ARGS);
    return false;
  }
  Json::Value &ports = json["port_info"];
  ports = Json::Value(Json::arrayValue);
  // ports[i] keeps the configuration order; a section missing from the enumerated firewall nodes
  // replaces the whole port_info value with null.
  for (int i = 0; i < sections->count; ++i) {
    const KORR_FW_SERVICE *node = KORRFWServiceFind(nodes.get(), KLIBCSzListGet(sections, i));
    if (node == nullptr) {
      ports = Json::Value();
      break;
    }
    FillPortInfoObject(node, ports[i]);
  }
  return true;
}

// Without "target", every enabled firewall node is listed; with it, only the nodes matching a
// requested kind are listed.
void ServiceManHandler::HandleLoadPortAction() {
  bool filter = false;
  bool portForward = false;
  bool trafficControl = false;
  if (request_->HasParam("target")) {
    const Json::Value target = request_->GetParam("target", Json::Value());
    // A target that is present but not an array is a parameter error; an array naming neither kind
    // filters out every node.
    if (!target.isArray()) {
      code_ = kServiceErrParam;
      Answer(Json::Value());
      return;
    }
    filter = true;
    portForward = JArrayContainStr("port_forward", target);
    trafficControl = JArrayContainStr("traffic_control", target);
  }
  KORR_FW_SERVICE *first = nullptr;
  int count = KORRFwServiceEnum(&first);
  Nodes nodes(first);
  if (count < 1) {
    code_ = kServiceErrFirewall;
    SERVICEMAN_LOG("Failed to enum firewall section, [0x%04X %s:%d]", SERVICEMAN_ERR_ARGS);
    Answer(Json::Value());
    return;
  }
  Json::Value data;
  // kept gives dense indices, so skipped nodes leave no holes; if nothing is kept, data stays null
  // and has no port_info.
  Json::ArrayIndex kept = 0;
  for (const KORR_FW_SERVICE *node = nodes.get(); node != nullptr; node = node->pNext) {
    if (node->blEnabled == 0)
      continue;
    if (filter && !IsQuerytype(node, portForward, trafficControl))
      continue;
    FillPortInfoObject(node, data["port_info"][kept++]);
  }
  code_ = kServiceSuccess;
  Answer(data);
}
