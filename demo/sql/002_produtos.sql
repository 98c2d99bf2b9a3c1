CREATE TABLE IF NOT EXISTS produto (
  cod_produto integer PRIMARY KEY,
  descricao varchar(80) NOT NULL,
  preco numeric(12,2) NOT NULL DEFAULT 0
);

INSERT INTO produto VALUES (1, 'Café torrado 500g', 18.90)
  ON CONFLICT (cod_produto) DO UPDATE SET descricao = excluded.descricao, preco = excluded.preco;
INSERT INTO produto VALUES (2, 'Açúcar cristal 1kg; pacote', 5.49)
  ON CONFLICT (cod_produto) DO UPDATE SET descricao = excluded.descricao, preco = excluded.preco;

-- Removida em versões antigas; não conta como falha quando já não existe.
DROP TABLE produto_antigo;
