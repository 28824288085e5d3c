// The ext2 core: superblock, block-group descriptors, inode table, bitmaps,
// block lists and file data. It speaks file-system blocks; only the sector
// access below it knows where the partition starts.
#pragma once

#include <cstdint>
#include <vector>

#include "qls.h"

// ---------------------------------------------------------------- superblock
extern ext2_super_block super_block;
extern uint16_t BUF_SIZE;  // block size in bytes: 1024, 2048 or 4096
extern uint16_t NBLOCK;    // whole blocks in one 32768-byte transfer buffer
constexpr uint32_t TRANSFER_SIZE = 32768;

int16_t load_super();
int16_t write_super();
void print_super();

// Sector of file-system block b, relative to the partition start.
inline uint32_t block_sector(uint32_t b) { return uint32_t(uint64_t(b) * BUF_SIZE / 512); }

// ---------------------------------------------------------------- group descriptors
extern uint16_t group_count;
extern std::vector<ext2_group_desc> group_table;
constexpr uint32_t MAX_GROUPS = 2047;

int16_t load_groups();
void store_groups();
void print_groups();
uint32_t block_group(uint32_t b);
uint32_t inode_group(uint32_t n);
