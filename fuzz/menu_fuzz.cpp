// Menu building through the menu commands, as a page calls them: each input byte picks a
// command (making menus, submenus and items, nesting descriptions, appending, inserting and
// removing existing items, searching, closing) and the following bytes its arguments. After
// every command the menus the page made are trees: no node in two places or inside itself, none
// deeper than the bound, so a walk over them visits each node once.
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.hpp"
#include "platform/core/core.hpp"
#include "platform/core/menu.hpp"
#include "platform/shell/fake/fake_backend.hpp"

namespace {

using namespace velkora;
using Json = nlohmann::json;

class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool empty() const { return at_ >= size_; }
  std::uint8_t next() { return at_ < size_ ? data_[at_++] : 0; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

class Page {
 public:
  Page() : fake_(shell::fake::make_fake_app()), families_(core::make_core_plugins()) {
    shell::WindowSpec spec;
    spec.label = "main";
    (void)fake_.backend->build_window(std::move(spec));
    window_ = fake_.backend->windows.back();
  }

  shell::CommandResult call(const std::string& family, const std::string& command, Json args) {
    shell::Invoke invoke = base();
    invoke.command = "plugin:" + family + "|" + command;
    invoke.args = std::move(args);
    std::optional<shell::CommandResult> answer;
    invoke.respond = [&](shell::CommandResult r) {
      if (!answer) answer = std::move(r);
    };
    for (const auto& f : families_)
      if (f->name() == family) f->invoke(command, invoke);
    VELKORA_FUZZ_REQUIRE(answer.has_value(), "%s|%s gave no answer", family.c_str(), command.c_str());
    return *answer;
  }

  // Closes everything the page holds, inline items included, so no input leaves anything behind.
  void close_all() {
    const shell::Invoke invoke = base();
    while (const auto rid =
               core::Resources::of(invoke).find_if(invoke, [](const core::Resource&) { return true; }))
      (void)core::Resources::of(invoke).close(invoke, *rid);
  }

  std::shared_ptr<shell::MenuNode> node(core::Rid rid) const {
    auto found = core::Resources::of(base()).find_as<core::MenuResource>(base(), rid, "a menu");
    return found ? (*found)->node() : nullptr;
  }

 private:
  shell::Invoke base() const {
    return shell::Invoke{
        .window = shell::Window(window_),
        .webview_label = window_->label(),
        .app = fake_.app,
    };
  }

  shell::fake::FakeApp fake_;
  std::vector<std::unique_ptr<shell::Plugin>> families_;
  std::shared_ptr<shell::fake::FakeWindow> window_;
};

const char* const kKinds[] = {"submenu", "item", "check", "predefined", "menu"};

// A description nested `depth` levels, the innermost holding an existing item when there is one.
Json nested(std::size_t depth, std::optional<core::Rid> inner) {
  Json spec = inner ? Json{{"items", Json::array({Json{{"rid", *inner}}})}} : Json{{"text", "leaf"}};
  for (std::size_t i = 0; i < depth; ++i) spec = Json{{"text", "level"}, {"items", Json::array({spec})}};
  return spec;
}

// The levels below `node`, which must stay within the bound.
void check_depth(const shell::MenuNode& node, std::size_t depth, std::size_t& places) {
  VELKORA_FUZZ_REQUIRE(depth <= shell::kMaxMenuDepth, "a node %zu levels deep", depth);
  for (const auto& child : node.children()) {
    ++places;
    check_depth(*child, depth + 1, places);
  }
}

// Every node the page made or can reach is in one place at most, no node holds itself, and
// the trees have exactly as many places as nodes.
void check_trees(const std::vector<std::shared_ptr<shell::MenuNode>>& made) {
  std::set<const shell::MenuNode*> visited, adopted;
  std::vector<std::shared_ptr<shell::MenuNode>> pending = made;
  while (!pending.empty()) {
    const auto node = std::move(pending.back());
    pending.pop_back();
    if (!visited.insert(node.get()).second) continue;
    for (auto& child : node->children()) {
      VELKORA_FUZZ_REQUIRE(adopted.insert(child.get()).second, "node \"%s\" is in two places",
                           child->id().c_str());
      pending.push_back(std::move(child));
    }
  }
  std::size_t places = 0, tops = 0;
  std::set<const shell::MenuNode*> walked;
  for (const auto& node : made) {
    if (adopted.contains(node.get()) || !walked.insert(node.get()).second) continue;
    ++tops;
    check_depth(*node, 0, places);
  }
  VELKORA_FUZZ_REQUIRE(tops + places == visited.size(), "%zu nodes, %zu in trees: a node holds itself",
                       visited.size(), tops + places);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  // One page for every input: a new application per input would leave its bookkeeping behind.
  static Page& page = *new Page;
  std::vector<core::Rid> rids;
  const auto pick = [&]() -> std::optional<core::Rid> {
    if (rids.empty()) return std::nullopt;
    return rids[in.next() % rids.size()];
  };
  const auto keep = [&](const shell::CommandResult& made) {
    if (made && made->is_object() && made->contains("rid")) rids.push_back((*made)["rid"].get<core::Rid>());
  };
  for (int step = 0; step < 200 && !in.empty(); ++step) {
    const std::uint8_t op = in.next();
    switch (op % 8) {
      case 0: {
        const char* kind = kKinds[in.next() % std::size(kKinds)];
        Json spec{{"kind", kind}, {"id", "id" + std::to_string(in.next() % 8)}};
        if (std::string_view(kind) == "predefined") spec["item"] = "separator";
        keep(page.call("menu", "new", spec));
        break;
      }
      case 1:
      case 2: {
        const auto target = pick();
        if (!target) break;
        Json items = Json::array();
        for (int n = in.next() % 4; n >= 0; --n)
          if (const auto rid = pick()) items.push_back(Json{{"rid", *rid}});
        if (op % 8 == 1)
          (void)page.call("menu", "append", {{"rid", *target}, {"items", items}});
        else
          (void)page.call("menu", "insert",
                          {{"rid", *target}, {"items", items}, {"position", in.next() % 4}});
        break;
      }
      case 3: {
        const auto target = pick();
        const auto item = pick();
        if (target && item) (void)page.call("menu", "remove", {{"rid", *target}, {"item", *item}});
        break;
      }
      case 4: {
        const auto target = pick();
        if (target) keep(page.call("menu", "remove_at", {{"rid", *target}, {"position", in.next() % 4}}));
        break;
      }
      case 5: {
        const std::size_t depth = in.next() % 40;
        const auto inner = in.next() % 2 ? pick() : std::nullopt;
        Json spec = nested(depth, inner);
        spec["kind"] = "menu";
        keep(page.call("menu", "new", spec));
        break;
      }
      case 6: {
        const auto target = pick();
        if (target)
          keep(page.call("menu", "get", {{"rid", *target}, {"id", "id" + std::to_string(in.next() % 8)}}));
        break;
      }
      case 7: {
        const auto target = pick();
        if (target) (void)page.call("resources", "close", {{"rid", *target}});
        break;
      }
    }

    std::vector<std::shared_ptr<shell::MenuNode>> made;
    for (core::Rid rid : rids)
      if (auto node = page.node(rid)) made.push_back(std::move(node));
    check_trees(made);
  }
  page.close_all();
  return 0;
}
