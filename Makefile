# Builds the images and unit tests, runs the tests, boots the system.
#   make          build everything
#   make test     build everything and run all tests
#   make run      boot the system image in QEMU (quit: Ctrl-a x)
#   make gdb      the same, waiting for gdb-multiarch on port 1234
#   make bench    run the benchmarks
# QEMU_ARGS adds options to QEMU's for run and gdb, e.g. "-device ramfb".

BUILD   ?= build
JOBS    ?= $(shell nproc)
MEM     ?= 256M
SMP     ?= 1
GIC     ?= 2
IMAGE   ?= $(BUILD)/board/system.elf
QEMU_ARGS ?=
QEMU     = qemu-system-arm -M virt,virtualization=on,gic-version=$(GIC) -cpu cortex-a15 \
           -m $(MEM) -smp $(SMP) -nographic -nic none $(QEMU_ARGS)

.PHONY: all deps board unit test run gdb bench clean

all: board unit

deps:
	@./tools/install-deps

$(BUILD)/board/build.ninja: | deps
	cmake -S . -B $(BUILD)/board -G Ninja -DZV_FLAVOUR=board \
	      -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-board.cmake

$(BUILD)/unit/build.ninja: | deps
	cmake -S . -B $(BUILD)/unit -G Ninja -DZV_FLAVOUR=unit \
	      -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-unit.cmake

board: deps $(BUILD)/board/build.ninja
	cmake --build $(BUILD)/board -j $(JOBS)

unit: deps $(BUILD)/unit/build.ninja
	cmake --build $(BUILD)/unit -j $(JOBS)

# One ctest run over both build trees.
$(BUILD)/CTestTestfile.cmake:
	@mkdir -p $(BUILD)
	@printf 'subdirs("board")\nsubdirs("unit")\n' > $@

test: all $(BUILD)/CTestTestfile.cmake
	cd $(BUILD) && ctest -LE bench --output-on-failure -j $(JOBS)

bench: all $(BUILD)/CTestTestfile.cmake
	cd $(BUILD) && ctest -L bench -V

run: board
	$(QEMU) -kernel $(IMAGE)

gdb: board
	@echo "Waiting for gdb: gdb-multiarch $(IMAGE) -ex 'target remote :1234'"
	$(QEMU) -s -S -kernel $(IMAGE)

clean:
	rm -rf $(BUILD)
