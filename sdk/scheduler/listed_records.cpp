// The records of a listing, built in one block of memory.
//
// A record is 34 KiB, most of it text fields that a listed task leaves
// empty. What a listing fills lies on four pages when the record starts on
// a page of its own: the first (header and name), the next two (trigger
// time, schedule, dialog, flags, application texts) and the one with the
// action and the start of the command. Each record of a block starts on a
// page, and the block is a fresh mapping that reads as zeros, so a listing
// touches those pages only (records packed end to end touch about five),
// and none for texts left empty. In a fresh process each page touched for
// the first time is the listing's main cost: a fresh record's pages that
// every listed task fills (the first two and the one with the action) are
// made present in two calls before it is filled, which costs the kernel
// less than a fault per page. The rest of a record stays
// reserved and becomes present only when someone writes there: a record is
// still a whole KORR_SCHED_TASK that its holder may fill to the end of any
// field.
//
// A block lives while any of its records does: KORRSchedTaskFree and
// KORRSchedTaskListFree give its records back, and the last one given back
// retires the block. The process keeps one retired block (the largest) for
// the next listing, whose records then need no fresh memory at all.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "sched_internal.h"

namespace korr::sched {

// One mapping of records.
struct ListedBlock {
  char *base = nullptr;
  size_t slots = 0;   // records the block has room for
  size_t bytes = 0;   // its mapping
  size_t dirty = 0;   // slots below this may hold an earlier record's texts
  size_t live = 0;    // records handed out and not given back
  bool open = false;  // a listing still takes records from it
};

namespace {

using Block = ListedBlock;

struct Blocks {
  std::mutex mutex;
  std::vector<Block *> in_use;
  Block *kept = nullptr;  // retired, for the next listing
};

Blocks &AllBlocks() {
  static auto *blocks = new Blocks;  // never destroyed: used until exit
  return *blocks;
}

size_t PageSize() {
  static const size_t size = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return size;
}

size_t Stride() {
  const size_t page = PageSize();
  return (sizeof(KORR_SCHED_TASK) + page - 1) / page * page;
}

void Unmap(Block *block) {
  munmap(block->base, block->bytes);
  delete block;
}

// Gives a block whose records are all back to the next listing, or unmaps
// it when a larger one is kept already. Called with the mutex held.
void Retire(Blocks &blocks, Block *block) {
  blocks.in_use.erase(std::find(blocks.in_use.begin(), blocks.in_use.end(), block));
  if (blocks.kept != nullptr && blocks.kept->slots >= block->slots) {
    Unmap(block);
    return;
  }
  if (blocks.kept != nullptr)
    Unmap(blocks.kept);
  blocks.kept = block;
}

// Records a new block has room for, beyond the listing it is made for: the
// next listings, a few tasks longer, still fit (the room beyond is only
// reserved, never touched).
size_t SlotsFor(size_t records) {
  constexpr size_t kLeastSlots = 256;
  return std::max(records + records / 4, kLeastSlots);
}

// A block with room for `slots` records: the kept one when it is large
// enough, else a new mapping (the kept one is unmapped then). Null when
// none could be had.
Block *OpenBlock(size_t slots) {
  Blocks &blocks = AllBlocks();
  std::lock_guard<std::mutex> hold(blocks.mutex);
  blocks.in_use.reserve(blocks.in_use.size() + 1);
  Block *block = nullptr;
  if (blocks.kept != nullptr && blocks.kept->slots >= slots) {
    block = blocks.kept;
  } else {
    if (blocks.kept != nullptr)
      Unmap(blocks.kept);
    blocks.kept = nullptr;
    block = new Block;
    block->slots = SlotsFor(slots);
    block->bytes = block->slots * Stride();
    void *base =
        mmap(nullptr, block->bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) {
      delete block;
      return nullptr;
    }
    block->base = static_cast<char *>(base);
    // The block is sparse by design: huge pages would make all of it present.
    madvise(base, block->bytes, MADV_NOHUGEPAGE);
  }
  if (blocks.kept == block)
    blocks.kept = nullptr;
  block->open = true;
  blocks.in_use.push_back(block);
  return block;
}

// Clears what a record from an earlier listing held, as far as a reader
// of its fields sees it: every number, and the first byte of each text. A
// text that is empty already is not written, so that a page no one wrote
// stays out of the process's memory.
void ClearRecord(KORR_SCHED_TASK *task) {
  memset(task, 0, offsetof(KORR_SCHED_TASK, name));
  memset(&task->state, 0, offsetof(KORR_SCHED_TASK, week) - offsetof(KORR_SCHED_TASK, state));
  memset(&task->startYear, 0,
         offsetof(KORR_SCHED_TASK, editDialog) - offsetof(KORR_SCHED_TASK, startYear));
  memset(&task->simpleEditForm, 0,
         offsetof(KORR_SCHED_TASK, app) - offsetof(KORR_SCHED_TASK, simpleEditForm));
  memset(task->week, 0, sizeof(task->week));
  for (char *text : {task->name, task->nextTriggerTime, task->editDialog, task->editForm, task->app,
                     task->appName, task->appArgs, task->action, task->cmd}) {
    if (text[0] != '\0')
      text[0] = '\0';
  }
}

// Makes the pages of [from, to) present and writable ahead of their first
// write. Where the kernel cannot, the writes fault them in as before.
void Populate(char *from, char *to) {
  const uintptr_t page = PageSize();
  const uintptr_t start = reinterpret_cast<uintptr_t>(from) / page * page;
  const uintptr_t end = (reinterpret_cast<uintptr_t>(to) + page - 1) / page * page;
  madvise(reinterpret_cast<void *>(start), end - start, MADV_POPULATE_WRITE);
}

// Makes present the pages of a fresh record that every listed task fills:
// from its start through `app` (header, name, trigger time, schedule,
// dialog, flags) and those of `action` and the start of `cmd`.
void PopulateFilledPages(char *record) {
  Populate(record, record + offsetof(KORR_SCHED_TASK, app) + 1);
  Populate(record + offsetof(KORR_SCHED_TASK, action), record + offsetof(KORR_SCHED_TASK, cmd) + 1);
}

}  // namespace

// The order of the record's fields that ClearRecord relies on.
static_assert(offsetof(KORR_SCHED_TASK, name) < offsetof(KORR_SCHED_TASK, state) &&
              offsetof(KORR_SCHED_TASK, state) < offsetof(KORR_SCHED_TASK, week) &&
              offsetof(KORR_SCHED_TASK, week) < offsetof(KORR_SCHED_TASK, startYear) &&
              offsetof(KORR_SCHED_TASK, startYear) < offsetof(KORR_SCHED_TASK, editDialog) &&
              offsetof(KORR_SCHED_TASK, simpleEditForm) < offsetof(KORR_SCHED_TASK, app) &&
              offsetof(KORR_SCHED_TASK, app) < offsetof(KORR_SCHED_TASK, cmd));

ListedRecords::ListedRecords(size_t capacity) : capacity_(capacity) {}

ListedRecords::~ListedRecords() {
  if (block_ == nullptr)
    return;
  Blocks &blocks = AllBlocks();
  std::lock_guard<std::mutex> hold(blocks.mutex);
  block_->open = false;
  if (block_->live == 0)
    Retire(blocks, block_);
}

KORR_SCHED_TASK *ListedRecords::Take() {
  if (block_ == nullptr && capacity_ > 0)
    block_ = OpenBlock(capacity_);
  if (block_ == nullptr || next_ >= block_->slots) {
    KLIBC_ERR(KLIBC_ERR_OUT_OF_MEMORY);
    return nullptr;
  }
  char *record = block_->base + next_ * Stride();
  auto *task = reinterpret_cast<KORR_SCHED_TASK *>(record);
  // A new mapping reads as zeros: only a slot used before needs clearing.
  if (next_ < block_->dirty)
    ClearRecord(task);
  else
    PopulateFilledPages(record);
  block_->dirty = std::max(block_->dirty, next_ + 1);
  return task;
}

void ListedRecords::Keep() {
  Blocks &blocks = AllBlocks();
  std::lock_guard<std::mutex> hold(blocks.mutex);
  ++block_->live;
  ++next_;
}

bool GiveBackListed(KORR_SCHED_TASK *task) {
  Blocks &blocks = AllBlocks();
  std::lock_guard<std::mutex> hold(blocks.mutex);
  const char *address = reinterpret_cast<const char *>(task);
  for (Block *block : blocks.in_use) {
    if (address < block->base || address >= block->base + block->bytes)
      continue;
    if (--block->live == 0 && !block->open)
      Retire(blocks, block);
    return true;
  }
  return false;
}

}  // namespace korr::sched
