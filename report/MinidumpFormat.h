// The records of the minidump file format (MDMP), as laid out on disk:
// little-endian, packed, every offset an RVA from the start of the file.
// Only what QEL's crash dumps use is declared.
#pragma once

#include <cstdint>

namespace qel::mdmp {

// Stored little-endian, the value becomes the bytes 4D 44 4D 50, which spell the name in file
// order.
constexpr uint32_t kSignature = 0x504D444D;  // "MDMP"
constexpr uint32_t kVersion = 0xA793;

// Stream types.
constexpr uint32_t kThreadListStream = 3;
constexpr uint32_t kModuleListStream = 4;
constexpr uint32_t kMemoryListStream = 5;
constexpr uint32_t kExceptionStream = 6;
constexpr uint32_t kSystemInfoStream = 7;
constexpr uint32_t kMiscInfoStream = 15;
constexpr uint32_t kLinuxMapsStream = 0x47670009;  // the text of /proc/PID/maps

constexpr uint16_t kArchitectureAmd64 = 9;
constexpr uint32_t kPlatformLinux = 0x8201;
constexpr uint32_t kMiscProcessId = 0x00000001;
// The name reads from the high byte down; in the file the bytes run 4C 45 70 42.
constexpr uint32_t kCodeViewElf = 0x4270454C;  // "BpEL": an ELF build id follows
constexpr uint32_t kFixedFileInfoSignature = 0xFEEF04BD;

// CONTEXT_AMD64 | CONTROL | INTEGER | SEGMENTS | FLOATING_POINT
constexpr uint32_t kContextAmd64Full = 0x0010000F;

#pragma pack(push, 1)

// Both fields are 32 bits wide, so whatever a descriptor points to must start below 4 GiB in the
// file.
struct LocationDescriptor {
  uint32_t dataSize;
  uint32_t rva;
};

// The range has no length of its own: memory.dataSize is both its length in the process and its
// length in the file.
struct MemoryDescriptor {
  uint64_t startOfMemoryRange;
  LocationDescriptor memory;
};

struct Header {
  uint32_t signature;
  uint32_t version;
  uint32_t numberOfStreams;
  uint32_t streamDirectoryRva;
  uint32_t checkSum;
  uint32_t timeDateStamp;
  uint64_t flags;
};

struct Directory {
  uint32_t streamType;
  LocationDescriptor location;
};

struct SystemInfo {
  uint16_t processorArchitecture;
  uint16_t processorLevel;
  uint16_t processorRevision;
  uint8_t numberOfProcessors;
  uint8_t productType;
  uint32_t majorVersion;
  uint32_t minorVersion;
  uint32_t buildNumber;
  uint32_t platformId;
  uint32_t csdVersionRva;  // a length-prefixed UTF-16 string
  uint16_t suiteMask;
  uint16_t reserved2;
  uint32_t vendorId[3];    // x86 processor information
  uint32_t versionInformation;
  uint32_t featureInformation;
  uint32_t amdExtendedCpuFeatures;
};

// flags1 says which of the later fields hold data. With kMiscProcessId alone, only processId
// counts and the times may stay zero.
struct MiscInfo {
  uint32_t sizeOfInfo;
  uint32_t flags1;
  uint32_t processId;
  uint32_t processCreateTime;
  uint32_t processUserTime;
  uint32_t processKernelTime;
};

// The stack descriptor can point at the same file bytes as an entry of the memory list, so the
// stack need not be stored twice.
struct Thread {
  uint32_t threadId;
  uint32_t suspendCount;
  uint32_t priorityClass;
  uint32_t priority;
  uint64_t teb;
  MemoryDescriptor stack;
  LocationDescriptor threadContext;
};

struct FixedFileInfo {
  uint32_t signature;
  uint32_t strucVersion;
  uint32_t fileVersionMs;
  uint32_t fileVersionLs;
  uint32_t productVersionMs;
  uint32_t productVersionLs;
  uint32_t fileFlagsMask;
  uint32_t fileFlags;
  uint32_t fileOs;
  uint32_t fileType;
  uint32_t fileSubtype;
  uint32_t fileDateMs;
  uint32_t fileDateLs;
};

// Packing matters here: the fields before reserved0 take 92 bytes, and natural alignment would
// move it to 96 and grow the record from 108 to 112 bytes.
struct Module {
  uint64_t baseOfImage;
  uint32_t sizeOfImage;
  uint32_t checkSum;
  uint32_t timeDateStamp;
  uint32_t moduleNameRva;  // a length-prefixed UTF-16 string
  FixedFileInfo versionInfo;
  LocationDescriptor cvRecord;
  LocationDescriptor miscRecord;
  uint64_t reserved0;
  uint64_t reserved1;
};

// The parameter array has its full 15 slots in the file whatever numberParameters says, which
// makes the record 152 bytes.
struct ExceptionRecord {
  uint32_t exceptionCode;
  uint32_t exceptionFlags;
  uint64_t exceptionRecord;
  uint64_t exceptionAddress;
  uint32_t numberParameters;
  uint32_t unusedAlignment;
  uint64_t exceptionInformation[15];
};

struct ExceptionStream {
  uint32_t threadId;
  uint32_t alignment;
  ExceptionRecord exceptionRecord;
  LocationDescriptor threadContext;
};

struct Uint128 {
  uint64_t low;
  uint64_t high;
};

// The x86-64 register context. fltSave holds the FXSAVE image.
struct ContextAmd64 {
  // The field order is the file's, not that of ucontext_t, so registers must be copied by name.
  // The fields up to rip fill 256 bytes, which puts fltSave at offset 256.
  uint64_t p1Home, p2Home, p3Home, p4Home, p5Home, p6Home;
  uint32_t contextFlags;
  uint32_t mxCsr;
  uint16_t segCs, segDs, segEs, segFs, segGs, segSs;
  uint32_t eflags;
  uint64_t dr0, dr1, dr2, dr3, dr6, dr7;
  uint64_t rax, rcx, rdx, rbx, rsp, rbp, rsi, rdi;
  uint64_t r8, r9, r10, r11, r12, r13, r14, r15;
  uint64_t rip;
  uint8_t fltSave[512];
  Uint128 vectorRegister[26];
  uint64_t vectorControl;
  uint64_t debugControl;
  uint64_t lastBranchToRip;
  uint64_t lastBranchFromRip;
  uint64_t lastExceptionToRip;
  uint64_t lastExceptionFromRip;
};

#pragma pack(pop)

// These sizes are part of the format, and the writer computes offsets from them. A field added,
// widened or padded by mistake stops the build here instead of shifting all that follows in the
// file.
static_assert(sizeof(Header) == 32);
static_assert(sizeof(Directory) == 12);
static_assert(sizeof(SystemInfo) == 56);
static_assert(sizeof(MiscInfo) == 24);
static_assert(sizeof(Thread) == 48);
static_assert(sizeof(Module) == 108);
static_assert(sizeof(ExceptionStream) == 168);
static_assert(sizeof(ContextAmd64) == 1232);

}  // namespace qel::mdmp
