#include "autoupdate/configuration.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <memory>

#include "base/client_config_file.h"
#include "base/text.h"
#include "platform/files.h"
#include "platform/system.h"

namespace corvane::updates {

namespace {

struct DocFree {
  void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};

bool named(const xmlNode* node, const char* name) {
  return node->type == XML_ELEMENT_NODE &&
         xmlStrcmp(node->name, reinterpret_cast<const xmlChar*>(name)) == 0;
}

// Takes one step down the tree for a whole set of parents, so nested calls follow a path and
// repeated sections are merged in document order. No parents give no children.
std::vector<const xmlNode*> children_named(const std::vector<const xmlNode*>& parents,
                                           const char* name) {
  std::vector<const xmlNode*> out;
  for (const xmlNode* parent : parents) {
    for (const xmlNode* child = parent->children; child; child = child->next) {
      if (named(child, name)) out.push_back(child);
    }
  }
  return out;
}

// libxml2 returns a copy that the caller must free. An attribute that is present but empty gives
// an empty string, not an absent value.
std::optional<std::string> attribute(const xmlNode* node, const char* name) {
  xmlChar* value = xmlGetNoNsProp(node, reinterpret_cast<const xmlChar*>(name));
  if (!value) return std::nullopt;
  std::string text(reinterpret_cast<const char*>(value));
  xmlFree(value);
  return text;
}

std::string parse_error_text(xmlParserCtxtPtr ctxt) {
  const xmlError* error = xmlCtxtGetLastError(ctxt);
  if (!error || !error->message) return "Corvane.exe.config is not a valid XML document.";
  return std::string(trim(error->message)) + " Line " + std::to_string(error->line) + ".";
}

}  // namespace

Result<HelperConfiguration> parse_helper_configuration(const std::string& xml) {
  xmlParserCtxtPtr ctxt = xmlNewParserCtxt();
  if (!ctxt) return fail("Out of memory reading the configuration.");
  // No network access and no entity expansion: the file is plain settings.
  std::unique_ptr<xmlDoc, DocFree> doc(
      xmlCtxtReadMemory(ctxt, xml.data(), static_cast<int>(xml.size()), "Corvane.exe.config",
                        nullptr, XML_PARSE_NONET | XML_PARSE_NOWARNING | XML_PARSE_NOERROR));
  if (!doc) {
    // The error belongs to the parser context, so its text is copied before the context is freed.
    std::string error = parse_error_text(ctxt);
    xmlFreeParserCtxt(ctxt);
    return fail(error);
  }
  xmlFreeParserCtxt(ctxt);

  HelperConfiguration config;
  std::vector<const xmlNode*> top;
  // Any other root element leaves top empty, and the result is an empty configuration rather than
  // an error.
  if (const xmlNode* root = xmlDocGetRootElement(doc.get()); root && named(root, "configuration")) {
    top.push_back(root);
  }
  auto adds = children_named(children_named(top, "appSettings"), "add");
  std::vector<std::string> urls;
  for (const xmlNode* add : adds) {
    auto key = attribute(add, "key");
    if (!key) continue;
    if (iequals(*key, "AutoUpdateToken")) {
      auto value = attribute(add, "value");
      // The last token entry wins, and an empty one clears a token found earlier.
      config.token = value && !value->empty() ? value : std::nullopt;
    } else if (iequals(*key, "AutoUpdateURL")) {
      auto value = attribute(add, "value");
      if (value && !value->empty()) urls.push_back(*value);
    }
  }
  auto hosts = children_named(
      children_named(children_named(top, "kesta.corvane.servicedirectory"), "hosts"), "host");
  for (const xmlNode* host : hosts) {
    auto address = attribute(host, "address");
    auto port = attribute(host, "port");
    if (!address || !port) continue;
    auto protocol = attribute(host, "protocol");
    std::string scheme = protocol ? std::string(trim(*protocol)) : kDefaultProtocol;
    urls.push_back(scheme + "://" + std::string(trim(*address)) + ":" +
                   std::string(trim(*port)) + "/" + kDefaultAutoUpdateVdir);
  }
  for (auto& url : urls) {
    bool seen = false;
    // The first spelling of an address is the one kept.
    for (const auto& kept : config.urls) seen = seen || iequals(kept, url);
    if (!seen) config.urls.push_back(std::move(url));
  }
  return config;
}

Result<HelperConfiguration> read_helper_configuration(const std::filesystem::path& file) {
  auto text = read_file_head(file, kMaxClientConfigBytes);
  if (!text) return fail("Could not open " + path_text(file.filename()) + ".");
  return parse_helper_configuration(*text);
}

}  // namespace corvane::updates
