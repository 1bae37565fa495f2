#!/usr/bin/python3
"""Builds FaceEmbedding.onnx from fr_feature.onnx.

The analyzer hands the model 0-255 RGB planes named "face" and reads a vector
named "embedding". The published model wants (v - 127) / 128 under "input" and
answers under "output", so the normalisation moves into the graph itself and
the tensors are renamed; the weights are left untouched.
"""
import sys

import numpy as np
import onnx
from onnx import helper, numpy_helper


def main(source, target):
    model = onnx.load(source)
    graph = model.graph
    if [i.name for i in graph.input if i.name not in {t.name for t in graph.initializer}] != ["input"]:
        sys.exit("unexpected inputs in " + source)
    if [o.name for o in graph.output] != ["output"]:
        sys.exit("unexpected outputs in " + source)

    graph.initializer.extend([
        numpy_helper.from_array(np.array([127.0], dtype=np.float32), "face_offset"),
        numpy_helper.from_array(np.array([1.0 / 128.0], dtype=np.float32), "face_scale"),
    ])
    prelude = [
        helper.make_node("Sub", ["face", "face_offset"], ["face_centred"], name="face_sub"),
        helper.make_node("Mul", ["face_centred", "face_scale"], ["input"], name="face_mul"),
    ]
    epilogue = [helper.make_node("Identity", ["output"], ["embedding"], name="embedding_out")]
    nodes = prelude + list(graph.node) + epilogue
    del graph.node[:]
    graph.node.extend(nodes)

    graph.input[0].name = "face"
    graph.output[0].name = "embedding"
    onnx.checker.check_model(model)
    onnx.save(model, target)


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit("usage: build-embedding-model.py fr_feature.onnx FaceEmbedding.onnx")
    main(sys.argv[1], sys.argv[2])
