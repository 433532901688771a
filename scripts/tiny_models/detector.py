"""The tiny YOLOv8 object detectors: drawn weights, and set ones that find bright squares.

  yolov8  DIR/tiny-yolov8.safetensors: a YOLOv8 object detector in the
       stored naming of such files ("model.<layer>...", the head under
       "model.22."): widths 8 to 32 (backbone 8, 16, 16, 16, 16, 32, 32, 32,
       32, SPPF 32; neck 16, 16, 16, 16, 32, 32), one bottleneck per C2f layer
       but two in layer 4, a 16-wide box branch with --yolov8-reg-max distance
       bins a side and an 8-wide class branch of --yolov8-classes classes;
       the metadata entry "yolov8.names" names them ("face", "hand", then
       "class<k>"). Tensors are F16.

  yolov8-square  DIR/tiny-yolov8-square.safetensors: the yolov8 layout with
       set (not drawn) weights that find bright squares: every convolution
       on the way to the stride-32 head carries the mean brightness of each
       aligned 32 x 32 block in its first channel (the stride-2 layers
       average 2 x 2 pixels, the rest pass the channel on), and the head's
       class "square" scores a block by its mean brightness, about 0.99
       for a white block, 0.88 at 0.75, 0.04 at 0.5 and 0.01 for black, so
       a white square on a black image covering one such block of the
       detector input is found alone.
       Every box is that block: the distance bins put half a block on each
       side. The stride-8 and stride-16 heads score about 2e-9. Tensors are
       F16.
"""
import json
import os

from .writer import SetTensors, TensorSet


def yolo_conv(ts, p, cin, cout, k):
    ts.add(p + ".conv.weight", (cout, cin, k, k))
    ts.add(p + ".conv.bias", (cout,))


def yolo_c2f(ts, p, cin, cout, c, n):
    yolo_conv(ts, p + ".cv1", cin, 2 * c, 1)
    yolo_conv(ts, p + ".cv2", (n + 2) * c, cout, 1)
    for j in range(n):
        yolo_conv(ts, "%s.m.%d.cv1" % (p, j), c, c, 3)
        yolo_conv(ts, "%s.m.%d.cv2" % (p, j), c, c, 3)


def yolov8_detector(ts, reg_max, classes, box=16, cls=8):
    ch = {0: 8, 1: 16, 2: 16, 3: 16, 4: 16, 5: 32, 6: 32, 7: 32, 8: 32, 9: 32, 12: 16, 15: 16, 16: 16, 18: 16,
          19: 32, 21: 32}
    c2f = {2: (ch[1], 8, 1), 4: (ch[3], 8, 2), 6: (ch[5], 16, 1), 8: (ch[7], 16, 1), 12: (ch[9] + ch[6], 8, 1),
           15: (ch[12] + ch[4], 8, 1), 18: (ch[16] + ch[12], 8, 1), 21: (ch[19] + ch[9], 16, 1)}
    convs = {0: 3, 1: ch[0], 3: ch[2], 5: ch[4], 7: ch[6], 16: ch[15], 19: ch[18]}
    for layer in sorted(list(ch) + [22]):
        p = "model.%d" % layer
        if layer in convs:
            yolo_conv(ts, p, convs[layer], ch[layer], 3)
        elif layer in c2f:
            cin, c, n = c2f[layer]
            yolo_c2f(ts, p, cin, ch[layer], c, n)
        elif layer == 9:
            yolo_conv(ts, p + ".cv1", ch[8], ch[8] // 2, 1)
            yolo_conv(ts, p + ".cv2", 2 * ch[8], ch[9], 1)
        elif layer == 22:
            for i, cin in enumerate((ch[15], ch[18], ch[21])):
                for branch, width, out in (("cv2", box, 4 * reg_max), ("cv3", cls, classes)):
                    q = "%s.%s.%d" % (p, branch, i)
                    yolo_conv(ts, q + ".0", cin, width, 3)
                    yolo_conv(ts, q + ".1", width, width, 3)
                    ts.add(q + ".2.weight", (out, width, 1, 1))
                    ts.add(q + ".2.bias", (out,))


def write_yolov8(args):
    ts = TensorSet(args.seed + 9)
    yolov8_detector(ts, args.yolov8_reg_max, args.yolov8_classes)
    names = {str(k): (["face", "hand"][k] if k < 2 else "class%d" % k) for k in range(args.yolov8_classes)}
    path = os.path.join(args.out, "tiny-yolov8.safetensors")
    ts.write_safetensors(path, {"format": "pt", "yolov8.names": json.dumps(names)})
    return path


def yolov8_square_detector(ts, reg_max=16):
    yolov8_detector(ts, reg_max, 1)
    w = ts.get
    # Layer 0: eight times the RGB mean of the 2 x 2 pixels at (2i, 2j) (taps 1 and 2 of the padded 3 x 3
    # window); at that size SiLU passes a white block almost unchanged.
    w("model.0.conv.weight")[0, :, 1:3, 1:3] = 2.0 / 3.0
    for layer in (1, 3, 5, 7, 19):
        w("model.%d.conv.weight" % layer)[0, 0, 1:3, 1:3] = 0.25
    for layer in (2, 4, 6, 8):  # first half of the split straight through; the bottlenecks see zeros
        w("model.%d.cv1.conv.weight" % layer)[0, 0] = 1.0
        w("model.%d.cv2.conv.weight" % layer)[0, 0] = 1.0
    w("model.9.cv1.conv.weight")[0, 0] = 1.0
    w("model.9.cv2.conv.weight")[0, 0] = 1.0  # the unpooled map only
    # Layer 21 reads layer 9's first channel, which follows layer 19's 32 in the concatenation.
    w("model.21.cv1.conv.weight")[0, 32] = 1.0
    w("model.21.cv2.conv.weight")[0, 0] = 1.0
    w("model.22.cv3.2.0.conv.weight")[0, 0, 1, 1] = 1.0
    w("model.22.cv3.2.1.conv.weight")[0, 0, 1, 1] = 1.0
    # A white block reaches the class layer at about 7.95 (19 SiLUs), a block of mean 0.5 at about 1.2.
    w("model.22.cv3.2.2.weight")[0, 0] = 1.16
    w("model.22.cv3.2.2.bias")[0] = -4.6
    for i in (0, 1):
        w("model.22.cv3.%d.2.bias" % i)[0] = -20.0
    for i in (0, 1, 2):
        bias = w("model.22.cv2.%d.2.bias" % i)
        bias[:] = -60000.0  # exp() of it is 0: only bins 0 and 1 count, each at one half
        for side in range(4):
            bias[side * reg_max:side * reg_max + 2] = 0.0


def write_yolov8_square(args):
    ts = SetTensors()
    yolov8_square_detector(ts, args.yolov8_reg_max)
    path = os.path.join(args.out, "tiny-yolov8-square.safetensors")
    ts.write_safetensors(path, {"format": "pt", "yolov8.names": json.dumps({"0": "square"})})
    return path


SETS = {
    "yolov8": write_yolov8,
    "yolov8-square": write_yolov8_square,
}


FILES = {
    "yolov8": ("tiny-yolov8.safetensors",),
    "yolov8-square": ("tiny-yolov8-square.safetensors",),
}
